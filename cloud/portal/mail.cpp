#include "cloud/portal/mail.h"


#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/crypto/crypto.h"
#include "core/errors/macros.h"
#include "core/http/curl_setup.h"
#include "core/modules/configfile/configfile.h"

namespace ostrel::cloud::portal {
namespace {

std::string message(const std::string& from, const Mail& m) {
  // Header values come from the portal itself and an email already checked
  // for line breaks.
  return "From: " + from + "\r\nTo: " + m.to + "\r\nSubject: " + m.subject +
         "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + m.text + "\r\n";
}

class Outbox final : public Mailer {
 public:
  Outbox(std::string dir, log::Logger& logger) : dir_(std::move(dir)), logger_(logger) {}

  Result<> send(const Context&, const Mail& m) override {
    OSTREL_TRY(configfile::MakePrivateDir(dir_));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    std::string path = dir_ + "/" + std::to_string(ms.count()) + "-" + crypto::hex(crypto::randomBytes(4)) + ".eml";
    // Written whole and then renamed into place, so that whoever reads the
    // outbox (the operator, a script) never sees half a mail; the name is
    // unique by its time and random part, so nothing is replaced.
    OSTREL_TRY(configfile::Write(path, message("ostrel-cloud@localhost", m), configfile::Access::OwnerOnly));
    logger_.write("mail written to outbox", {{"to", m.to}, {"file", path}});
    return {};
  }

 private:
  const std::string dir_;
  log::Logger& logger_;
};

class Smtp final : public Mailer {
 public:
  Smtp(std::string url, std::string from) : url_(std::move(url)), from_(std::move(from)) { http::curl::GlobalInit(); }

  Result<> send(const Context& ctx, const Mail& m) override {
    std::string text = message(from_, m);
    struct Source {
      const std::string& text;
      size_t off = 0;
    } src{text};
    CURL* c = curl_easy_init();
    CURLM* multi = curl_multi_init();
    if (!c || !multi) {
      curl_easy_cleanup(c);
      curl_multi_cleanup(multi);
      return fail("smtp: cannot start a transfer");
    }
    curl_slist* rcpt = curl_slist_append(nullptr, ("<" + m.to + ">").c_str());
    curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, ("<" + from_ + ">").c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    http::curl::Configure(c, ctx, std::chrono::seconds(30));
    curl_easy_setopt(c, CURLOPT_READDATA, &src);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, +[](char* buf, size_t size, size_t n, void* p) -> size_t {
      auto* s = static_cast<Source*>(p);
      size_t k = std::min(size * n, s->text.size() - s->off);
      memcpy(buf, s->text.data() + s->off, k);
      s->off += k;
      return k;
    });
    http::curl::Outcome done = http::curl::Perform(ctx, c, multi);
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(c);
    curl_multi_cleanup(multi);
    if (done.cancelled) return fail(Error("smtp", ctx.err().value_or(Error(kContextCanceled))));
    // curl's message names the step, not the URL (which may hold a password).
    if (done.code != CURLE_OK) return fail(strf("smtp: %s", curl_easy_strerror(done.code)));
    return {};
  }

 private:
  const std::string url_;
  const std::string from_;
};

}  // namespace

std::unique_ptr<Mailer> outboxMailer(std::string dir, log::Logger& logger) {
  return std::make_unique<Outbox>(std::move(dir), logger);
}

std::unique_ptr<Mailer> smtpMailer(std::string url, std::string from) {
  return std::make_unique<Smtp>(std::move(url), std::move(from));
}

}  // namespace ostrel::cloud::portal
