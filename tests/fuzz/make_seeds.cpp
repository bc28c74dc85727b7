// Writes the seed corpora of the fuzz targets: small, real inputs made by the
// project's own encoders, signers and the release tool's packer, so that
// every target starts from accepted inputs and the paths around them.
//
//   fuzz_make_seeds <corpus dir>     (tools/fuzz.sh --seeds)
//
// Signatures are deterministic, so the signed records come out the same on
// every run; archives carry the time they were packed.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "core/crypto/crypto.h"
#include "core/json/json.h"
#include "core/modules/testcontrolwire/envelope.h"
#include "core/modules/testcontrolwire/wire.h"
#include "foundation/plugin/sdk.h"
#include "foundation/agent/journal.h"
#include "foundation/console/operator_store.h"
#include "foundation/plugin/publish/publish.h"
#include "tests/fuzz/signed_seeds.h"
#include "testing/release_fixture.h"

namespace {

using namespace ostrel;
using namespace ostrel::testcontrolwire;
namespace fs = std::filesystem;

// Base directory of all output. main sets it from the command line before the first writer runs,
// since put() resolves each path against it.
fs::path root;

// Writes one seed as root/target/name, creating the directory on first use and overwriting a file
// of the same name. Files under other names are left alone, so a renamed seed leaves its old file
// behind. Binary mode and the explicit length keep NUL bytes and CR LF pairs exactly as given.
void put(const std::string& target, const std::string& name, std::string_view bytes) {
  fs::create_directories(root / target);
  std::ofstream(root / target / name, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// Unwraps a result or ends the whole run with status 1, printing what failed. Seeds written before
// the failure stay on disk.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::cerr << what << ": " << r.error().text() << "\n";
    std::exit(1);
  }
  return std::move(*r);
}

// Also the fixed entry name in tests/fuzz/journal.cpp, which the "fixed-name" journal seed relies
// on; change both together.
const char* kID = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
// Fills several roles below: frame id, job reference and the session of the wire and queue jobs.
const char* kFrame = "00112233445566778899aabbccddeeff";

// Pairs each command with the name its seed file gets. Other writers pick entries by position, [1]
// for the plugin call and [2] for the program run, so add new commands at the end.
std::vector<std::pair<std::string, Command>> commands() {
  std::vector<std::pair<std::string, Command>> out;
  out.push_back({"plugin-list", Command{.id = kID, .op = "plugin.list"}});
  out.push_back({"plugin-call", Command{.plugin = PluginCommand{.id = "system", .op = "info",
                                                                 .data = R"({"detail": [1, 2.5e-3, "\u00e9<&>"], "x": null})"},
                                        .id = kID, .op = "plugin.call"}});
  out.push_back({"computer-exec",
                 Command{.computer = ComputerCommand{.program = "/bin/echo", .args = {"a b", "ü"}, .directory = "/tmp",
                                                    .timeout_seconds = 30},
                         .id = kID, .op = "computer.exec", .text = "stdin text"}});
  out.push_back({"computer-click", Command{.id = kID, .op = "computer.click", .action = "double", .frame = kFrame,
                                           .x = 1600, .y = 10.25}});
  out.push_back({"computer-key", Command{.id = kID, .op = "computer.key", .frame = kFrame, .key = "Ctrl+Win+F12"}});
  out.push_back({"ui-key", Command{.id = kID, .op = "ui.key", .frame = kFrame, .x = 3, .y = 4, .scroll_y = -4000,
                                   .key = "Ctrl+Shift+é"}});
  out.push_back({"file-verify", Command{.id = kID, .op = "file.verify", .peer = "peer-1",
                                        .text = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
                                        .name = "ostrelx-test-1.bin"}});
  out.push_back({"network-tcp", Command{.port = 65535, .id = kID, .op = "network.tcp", .peer = "peer-1", .mode = "punch"}});
  out.push_back({"network-firewall", Command{.id = kID, .op = "network.firewall", .peer = "p", .job = kFrame,
                                             .action = "apply"}});
  out.push_back({"file-send", Command{.viewport_width = 1280, .viewport_height = 720, .id = kID, .op = "file.send",
                                      .peer = "p", .bytes = 67108864, .screenshot = true}});
  return out;
}

void wire() {
  for (const auto& [name, c] : commands()) put("wire", "command-" + name + ".json", must(Encode(c), "command"));
  Reply reply{.id = kID, .ok = true, .code = "done", .data = R"([{"id":"system","pid":4242}])"};
  reply.frame = Frame{.id = kFrame, .width = 1600, .height = 900, .at = 1765000000123, .mime = "image/jpeg",
                      .data = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0xff, 0xd9}};
  put("wire", "reply-frame.json", must(Encode(reply), "reply"));
  put("wire", "reply-crashed.json",
      must(Encode(Reply{.id = kID, .code = "plugin_crashed", .error = "Plugin exited or returned an invalid response"}),
           "reply"));
  // Times are in milliseconds, so this job expires 60 seconds after its creation.
  Job job{.id = kID, .peer = "12D3KooWxyz", .session = kFrame, .actor = "operator@example.com",
          .command = commands()[1].second, .status = "queued", .created = 1765000000000, .expires = 1765000060000};
  put("wire", "job-queued.json", must(Encode(job), "job"));
  // The same job is changed in place, so the two job seeds differ only in status and in the reply
  // with its frame.
  job.status = "done";
  job.reply = reply;
  put("wire", "job-done.json", must(Encode(job), "job"));
}

// Inputs for tests/fuzz/json.cpp, whose strict decoder knows the fields enabled, name, n and any.
// Several texts are valid JSON that this decoder must still refuse.
void jsonTexts() {
  // Well-formed, but "id" is not among the harness's fields, so parse() accepts it and
  // decodeStrict() must not.
  put("json", "strict-config.json", R"({"enabled":true,"name":"lab 07","id":"system"})");
  // The number is the smallest 64-bit signed integer, so it still counts as an Int. The null
  // "name" is allowed but left out of the expected result, which holds just n and any.
  put("json", "strict-kinds.json", "{\"n\": -9223372036854775808, \"any\": {\"a\": [1, 2, {}]}, \"name\": null}\n");
  put("json", "strict-two.json", R"({"enabled":true}{})");
  // A bare null is the one non-object the strict decoder takes; the expected result is an empty
  // object.
  put("json", "strict-null.json", " null ");
  put("json", "unknown-member.json", R"({"heading":"x"})");
  // The name id appears twice, once spelled with an escape, so rawMember() must decode names and
  // settle on the same value as the reference parser. The brackets inside strings would mislead a
  // scanner that counts them without tracking quotes.
  put("json", "escaped-keys.json", R"({"i\u0064":"a","id":"b","d\"q":[1,"]}",{"}":"{"}],"body":{"x":1e5}})");
  // Includes the largest unsigned and signed 64-bit integers. As the top level is an array, the
  // strict decoder must refuse it and rawMember() must find no "id".
  put("json", "numbers.json", R"([0,-0,1.5e300,-1E-300,18446744073709551615,9223372036854775807,0.1])");
  put("json", "unicode.json", "{\"s\":\"\\ud83d\\ude00 \xe2\x80\xa8 <>&\",\"t\":\"\\u0000\"}");
  put("json", "envelope.json", fuzz::seedEnvelopes()[1]);
}

// Covers each padding case: 36 bytes need none, two bytes need one padding character, and 64 bytes
// or a single byte need two. The "lines" seed breaks the signature text with both CR LF and a bare
// LF.
void base64() {
  auto sig = crypto::base64(std::string(64, '\x5a'));
  put("base64", "signature", sig);
  put("base64", "key-record", crypto::base64(std::string("\x08\x01\x12\x20", 4) + std::string(32, '\xff')));
  put("base64", "lines", sig.substr(0, 40) + "\r\n" + sig.substr(40) + "\n");
  put("base64", "one-pad", crypto::base64(std::string_view("ab")));
  put("base64", "two-pad", crypto::base64(std::string_view("a")));
}

void signedRecords() {
  // The counter only numbers the files, so reordering the seed lists changes which record each
  // file holds.
  int i = 0;
  for (const auto& text : fuzz::seedEnvelopes()) put("envelope", "envelope-" + std::to_string(i++) + ".json", text);
  i = 0;
  for (const auto& b : fuzz::seedBuilds()) put("build", "build-" + std::to_string(i++) + ".json", json::dump(release::toJson(b)));
  // A signature broken over lines, as the record allows.
  release::Build b = fuzz::seedBuilds()[0];
  b.Sig = b.Sig.substr(0, 30) + "\n" + b.Sig.substr(30);
  put("build", "build-wrapped-sig.json", json::dump(release::toJson(b)));
}

// The manifest text is dumped once, before m is changed further down, so every archive that uses
// it carries the first set of permissions.
void packages() {
  using plugin::publish::ZipEntry;
  plugin::Manifest m = testing::sampleManifest("system", "1.2.0");
  m.Operations = {"system.info", "system.echo"};
  m.Permissions = {"system.read", "process.execute"};
  std::string manifest = json::dump(plugin::toJson(m));
  std::string exe = testing::sampleExecutable();
  // What `ostrel-release pack` makes.
  put("package", "packed.zip", must(plugin::publish::packPackage(manifest, exe), "pack"));
  // The last field is an octal Unix mode, here a regular file with execute permission. The
  // executable also comes before the manifest.
  put("package", "stored.zip",
      must(plugin::publish::zipArchive({{"plugin.exe", exe, 0, 0100755}, {"plugin.json", manifest, 0}}), "zip"));
  put("package", "third-entry.zip",
      must(plugin::publish::zipArchive({{"plugin.json", manifest}, {"plugin.exe", exe}, {"readme.txt", "x"}}), "zip"));
  // Mode 0120777 marks plugin.exe as a symbolic link, with "target" as the path it points to.
  put("package", "link.zip",
      must(plugin::publish::zipArchive({{"plugin.json", manifest}, {"plugin.exe", "target", 0, 0120777}}), "zip"));
  // plugin.json texts, which the target packs itself.
  put("package", "manifest.json", manifest);
  // Operations stay as set above; just the repeated permission and the empty description set this
  // manifest apart.
  m.Permissions = {"desktop.input", "desktop.input", "desktop.capture"};
  m.Description = "";
  put("package", "manifest-repeated-permission.json", json::dump(plugin::toJson(m)));
  put("package", "manifest-wrong.json", R"({"protocol":1,"id":"a-","name":" ","version":"1","executable":"plugin.exe",)"
                                         R"("operations":["x","x"],"permissions":["system.write"],"extra":{}})");
  put("package", "bad-manifest.zip",
      must(plugin::publish::zipArchive({{"plugin.json", R"({"protocol":2,"id":"X"})"}, {"plugin.exe", exe}}), "zip"));
}

// Each seed is one leading byte followed by the lines. Between them they hold LF and CR LF
// endings, an empty line, a non-JSON line and a last line with no ending.
void replyLines() {
  std::string line = must(Encode(Reply{.id = kID, .ok = true, .data = R"({"v":"1.0"})"}), "reply");
  put("reply_line", "real-limit", "\x80" + line + "\n" + line + "\r\n");
  put("reply_line", "small-limit", "\x20" + line + "\nshort\r\n\n" + line);
  put("reply_line", "log-then-reply", "\xff" "starting plugin\n" + line + "\n");
}

void consoleRequests() {
  std::string token = fuzz::kConsoleToken;
  // Another cookie comes first, so the lookup has to go past it to find the token.
  std::string cookie = "Cookie: theme=dark; ostrel_local=" + token + "\r\n";
  std::string header = "X-Ostrel-Token: " + token + "\r\n";
  std::string host = "Host: 127.0.0.1:45123\r\n";
  // Content-Length is computed from the body; a hand-written length that was too large would make
  // the harness's parser report an incomplete request and drop the seed.
  auto post = [&](const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\n" + host + header + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // The token is in the query alone, which counts only for GET on the path "/".
  put("console", "start-link.http", "GET /?token=" + token + " HTTP/1.1\r\n" + host + "\r\n");
  put("console", "page-cookie.http", "GET /x/../index.html HTTP/1.1\r\n" + host + cookie + "\r\n");
  put("console", "script-head.http", "HEAD //app.js HTTP/1.1\r\n" + host + header + "\r\n");
  put("console", "meta.http", "GET /api/meta?x=1 HTTP/1.1\r\n" + host + header + "\r\n");
  // Carries the cookie but no token header. The harness accepts an API reply other than 403 to
  // such a request only from the guarded control centre; the other two handlers must refuse it.
  put("console", "capture-image.http",
      "GET /api/cloud/test-control/job/" + std::string(kID) + "/image HTTP/1.1\r\n" + host + cookie +
          "Sec-Fetch-Site: same-origin\r\n\r\n");
  // The heading must not be empty, or the smoke hook in tests/fuzz/console.cpp fails. That hook is
  // installed for the control centre alone.
  put("console", "smoke.http", post("/api/local/smoke", R"({"heading":"Ostrel"})"));
  put("console", "config.http", post("/api/config", R"({"enabled":true,"name":"lab","id":""})"));
  // One chunk of two bytes and then the zero chunk, which gives the body {} without a
  // Content-Length.
  put("console", "show-chunked.http",
      "POST /api/local/show HTTP/1.1\r\n" + host + header + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
  put("console", "localhost.http", "GET / HTTP/1.1\r\nHost: localhost:45123\r\n" + header + "\r\n");
  put("console", "encoded-path.http", "GET /api%2Flocal/quit?token=%30 HTTP/1.0\r\n" + host + cookie + "\r\n");
  // The portal proxy: allowed calls, a wrong method, escaped dots and
  // separators.
  put("console", "cloud-session.http", "GET /api/cloud/session?x=1 HTTP/1.1\r\n" + host + header + "\r\n");
  put("console", "cloud-login.http", post("/api/cloud/login/start", R"({"email":"op@example.com"})"));
  put("console", "cloud-wrong-method.http", post("/api/cloud/session", "{}"));
  // Both spellings of the escape decode to a dot, giving "..", so the proxy must answer 404 and
  // not forward.
  put("console", "cloud-escaped-dots.http",
      "GET /api/cloud/test-control/run/%2e%2E/x HTTP/1.1\r\n" + host + header + "\r\n");
  put("console", "cloud-escaped-query.http",
      "GET /api/cloud/test-control/job/a%3Fb%23c%25d%5C HTTP/1.1\r\n" + host + header + "\r\n");
}

// The agent's journal (tests/fuzz/journal.cpp): a flag byte, then the file.
// The fuzz target's clock stands at 1765000000000.
void journalFiles() {
  // Equal to the session the journal target scans for by default, so these entries are found
  // whether or not flag bit 1 is set.
  const char* session = "5f0c3e9a1b2d4c6e8f0a1b2c3d4e5f60";
  // Builds one encoded entry whose job and command share an id. Without a reply, the journal is
  // expected to hand the entry out with the uncertain code.
  auto entry = [&](const char* id, int64_t created, bool withReply) {
    agent::JournalEntry e;
    e.job = Job{.id = id, .peer = "12D3KooWxyz", .session = session, .actor = "operator@example.com",
                .command = commands()[1].second, .status = "queued", .created = created, .expires = created + 60000};
    e.job.command.id = id;
    if (withReply) e.reply = Reply{.id = id, .ok = true, .data = R"({"v":[1,2.5]})"};
    return must(agent::encodeEntry(e), "entry");
  };
  int64_t now = 1765000000000;
  // Flag 6 sets bits 1 and 2: scan for the entry's own session and name the file by its job id.
  // Bit 0 is clear, so the text becomes an entry file.
  put("journal", "replied", "\x06" + entry(kID, now - 1000, true));
  put("journal", "accepted-only", "\x06" + entry(kID, now - 1000, false));
  // A zero flag needs std::string(1, '\0'), because the literal "\0" would be added as an empty C
  // string and the entry's first byte would be read as the flag. The file gets the fixed name,
  // which equals kID, so the entry is still sound.
  put("journal", "fixed-name", std::string(1, '\0') + entry(kID, now, true));
  // Bit 2 is needed here: this id differs from the fixed name, and under that name the scan would
  // have to fail as an invalid journal.
  put("journal", "by-id", "\x04" + entry("ffeeddccbbaa99887766554433221100", now, false));
  // One millisecond past the age limit. No accepted-job record lies beside it, so the harness
  // still expects it to be handed out.
  put("journal", "too-old", "\x06" + entry(kID, now - agent::kMaxJournalAge - 1, true));
  put("journal", "upper-case", "\x06" + entry("0A1B2C3D4E5F60718293A4B5C6D7E8F9", now - 1000, true));
  // Flag 1 makes this the accepted-job record, one JSON object per line. The newlines are separate
  // ordinary literals because a raw string would keep \n as two characters. The last mark lies
  // 30,000,000 ms, or 8 h 20 min, ahead of the target's clock.
  put("journal", "record",
      "\x01" + std::string(R"({"mark":1765000000000})" "\n"
                           R"({"id":"0a1b2c3d4e5f60718293a4b5c6d7e8f9","session":"5f0c3e9a1b2d4c6e8f0a1b2c3d4e5f60","mark":1765000000000})" "\n"
                           R"({"id":"ffeeddccbbaa99887766554433221100","session":"5f0c3e9a1b2d4c6e8f0a1b2c3d4e5f60","mark":1765030000000})" "\n"));
}

// The queue's answers as the agent reads them (tests/fuzz/queue_answer.cpp):
// what the reference queue sends, and the null job.
void queueAnswers() {
  Job job{.id = kID, .peer = "12D3KooWxyz", .session = kFrame, .actor = "operator@example.com",
          .command = commands()[2].second, .status = "running", .created = 1765000000000, .expires = 1765000060000};
  job.command.id = kID;
  std::string text = must(Encode(job), "job");
  // The encoded job is spliced in as text, so the answer holds the encoder's exact bytes.
  put("queue_answer", "job.json", R"({"job":)" + text + "}");
  // Unknown members stand before and after the job, the last one with nested brackets.
  put("queue_answer", "job-extra.json", R"({"held":true,"job":)" + text + R"(,"x":[{}]})");
  put("queue_answer", "null.json", R"({"job":null})");
  put("queue_answer", "empty.json", "{}\n");
}

// Operator files (tests/fuzz/operator_store.cpp): a flag byte, then the
// plaintext to seal (flag 1) or the sealed file itself (flag 0). The target's
// clock stands at 2025-12-06T05:46:40Z; its key is 32 bytes of 0x42.
void operatorFiles() {
  // Expires a day and a quarter of a second after the target's clock, with a fractional second to
  // parse.
  const std::string ahead = R"({"email":"op@example.com","token":"c2Vzc2lvbg","expires":"2025-12-07T05:46:40.25Z"})";
  put("operator_store", "plain-token", "\x01" + ahead);
  // 07:46:40 at +01:00 is 06:46:40 UTC, one hour ahead of the clock; dropping the offset would
  // make it two. The address has capitals and a trailing space.
  put("operator_store", "plain-offset",
      "\x01" + std::string(R"({"email":"Op@Example.com ","token":"t","expires":"2025-12-06T07:46:40+01:00"})"));
  // Forty days after the target's clock.
  put("operator_store", "plain-too-far",
      "\x01" + std::string(R"({"email":"op@example.com","token":"t","expires":"2026-01-15T05:46:40Z"})"));
  put("operator_store", "plain-email-only", "\x01" + std::string(R"({"email":"op@example.com"})"));
  put("operator_store", "plain-other-key", "\x03" + ahead);
  auto seal = must(console::OperatorSeal::make(std::vector<uint8_t>(32, 0x42)), "seal");
  // Sealed with the target's own key, since under another key the file could not be opened to the
  // plaintext.
  put("operator_store", "sealed-token", std::string(1, '\0') + must(seal.seal(ahead), "seal"));
}

// The queue's intake (tests/fuzz/cloud_intake.cpp): flag 0 and a whole
// request body, flag 1 and an Agent body.
void cloudIntake() {
  int i = 0;
  for (const auto& text : fuzz::seedEnvelopes()) {
    put("cloud_intake", "envelope-" + std::to_string(i), std::string(1, '\0') + text);
    // Takes the body out of the same envelope, so each pair of seeds offers one message in both
    // forms.
    put("cloud_intake", "body-" + std::to_string(i), "\x01" + must(DecodeEnvelope(text), "envelope").body);
    i++;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_make_seeds <corpus dir>\n";
    return 2;
  }
  // Must come before the writers, which all go through put(). They fill separate directories, so
  // their own order is free.
  root = argv[1];
  wire();
  jsonTexts();
  base64();
  signedRecords();
  packages();
  replyLines();
  consoleRequests();
  journalFiles();
  queueAnswers();
  operatorFiles();
  cloudIntake();
  return 0;
}
