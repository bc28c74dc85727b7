// The assistant's language model: a chat-completions endpoint compatible
// with DeepSeek's (POST <url> {"model", "messages"} with
// "Authorization: Bearer <key>", answer in choices[0].message.content),
// over HTTPS through libcurl.
//
// The key is held in memory only: it is never logged, never stored and
// never part of an error text.
//
// Thread safety: complete() may be called from several threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace ostrel::cloud::portal {

struct ChatMessage {
  std::string role;  // "system", "user" or "assistant"
  std::string content;
};

struct ModelOptions {
  std::string url;  // https://…/chat/completions
  std::string model = "deepseek-chat";
  std::string key;
  std::chrono::milliseconds timeout{60000};
};

class Model {
 public:
  virtual ~Model() = default;
  // The model's answer. Failures carry a short Chinese text for the
  // operator; a time-out is also marked Errc::deadlineExceeded.
  virtual Result<std::string> complete(const Context& ctx, const std::vector<ChatMessage>& messages) = 0;
};

// Fails when the address is not HTTPS (the key must not travel in the
// clear) or the key is empty.
Result<std::unique_ptr<Model>> chatCompletionsModel(ModelOptions options);

// Cuts text to at most n bytes without splitting a UTF-8 sequence.
std::string cutUtf8(std::string text, size_t n);

}  // namespace ostrel::cloud::portal
