#include "cloud/portal/command.h"

#include "cloud/store/store.h"
#include "core/errors/macros.h"
#include "core/json/raw.h"
#include "core/modules/testcontrolwire/wire.h"

namespace ostrel::cloud::portal {
namespace tcw = testcontrolwire;

Result<QueuedCommand> queuedCommand(std::string_view text) {
  OSTREL_ASSIGN_OR_RETURN(auto cmd, tcw::DecodeCommand(text), "command");
  OSTREL_TRY(tcw::Validate(cmd));
  QueuedCommand out{store::canonicalId(cmd.id), cmd.op, std::string(text)};
  if (out.id != cmd.id) {
    // The member the decoder read (the last of that name); only its value's
    // bytes change, the rest stays byte for byte.
    auto raw = json::rawMember(text, "id");
    if (!raw) return fail("command: id not found");
    size_t at = static_cast<size_t>(raw->data() - text.data());
    out.text.replace(at, raw->size(), "\"" + out.id + "\"");
  }
  return out;
}

}  // namespace ostrel::cloud::portal
