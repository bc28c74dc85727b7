#include "cloud/portal/model.h"

#include "core/http/client.h"
#include "core/json/json.h"

namespace ostrel::cloud::portal {
namespace {

// Bounds what a misbehaving endpoint can make the portal hold.
constexpr size_t kMaxAnswerBytes = 1 << 20;
constexpr size_t kMaxContentBytes = 16 << 10;

class ChatCompletions final : public Model {
 public:
  explicit ChatCompletions(ModelOptions o)
      : options_(std::move(o)),
        client_(http::ClientOptions{.timeout = options_.timeout, .maxBody = kMaxAnswerBytes,
                                    .redirectError = "redirect refused"}) {}

  Result<std::string> complete(const Context& ctx, const std::vector<ChatMessage>& messages) override {
    json::Value body = json::Value::object();
    body["model"] = options_.model;
    json::Value list = json::Value::array();
    for (const auto& m : messages) {
      json::Value v = json::Value::object();
      v["role"] = m.role;
      v["content"] = m.content;
      list.push_back(std::move(v));
    }
    body["messages"] = std::move(list);
    http::OutgoingRequest req;
    req.method = "POST";
    req.url = options_.url;
    req.headers.set("Content-Type", "application/json");
    req.headers.set("Accept", "application/json");
    req.headers.set("Authorization", "Bearer " + options_.key);
    req.body = json::dump(body);
    req.hasBody = true;
    auto res = client_.send(ctx, req);
    if (!res) {
      // The transport's text names the address, never the headers.
      if (res.error().is(Errc::deadlineExceeded))
        return fail(Error::of(Errc::deadlineExceeded, "DeepSeek 响应超时，请稍后重试。"));
      return fail(Error("无法连接 DeepSeek：" + res.error().text()));
    }
    if (res->status != 200) {
      std::string detail;
      if (auto v = json::parse(res->body); v && v->is_object()) {
        auto e = v->find("error");
        if (e != v->end() && e->is_object()) detail = json::getString(*e, "message");
        else if (e != v->end() && e->is_string()) detail = e->get<std::string>();
      }
      std::string text = strf("DeepSeek 请求失败（HTTP %d）", res->status);
      if (!detail.empty()) text += "：" + cutUtf8(detail, 300);
      return fail(Error(text));
    }
    auto v = json::parse(res->body);
    if (v && v->is_object()) {
      auto choices = v->find("choices");
      if (choices != v->end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
        auto msg = (*choices)[0].find("message");
        if (msg != (*choices)[0].end() && msg->is_object()) {
          std::string content = json::getString(*msg, "content");
          if (!content.empty()) return cutUtf8(std::move(content), kMaxContentBytes);
        }
      }
    }
    return fail(Error("DeepSeek 返回了无法识别的回复。"));
  }

 private:
  ModelOptions options_;
  http::Client client_;
};

}  // namespace

Result<std::unique_ptr<Model>> chatCompletionsModel(ModelOptions options) {
  if (!options.url.starts_with("https://")) return fail("assistant URL must be https://");
  if (options.key.empty()) return fail("assistant key is empty");
  if (options.model.empty()) options.model = "deepseek-chat";
  return std::unique_ptr<Model>(std::make_unique<ChatCompletions>(std::move(options)));
}

std::string cutUtf8(std::string text, size_t n) {
  if (text.size() <= n) return text;
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end--;
  text.resize(end);
  return text;
}

}  // namespace ostrel::cloud::portal
