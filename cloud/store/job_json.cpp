#include "cloud/store/job_json.h"

#include "core/json/raw.h"

namespace ostrel::cloud::store {

std::string JobJSON(const Job& j) {
  json::ObjectWriter w;
  w.put("id", j.id).put("peer", j.peer).put("session", j.session).put("actor", j.actor);
  w.putRaw("command", j.command);
  w.put("status", j.status).put("created", j.created).put("expires", j.expires);
  if (!j.reply.empty()) w.putRaw("reply", j.reply);
  if (j.finished) w.put("finished", j.finished);
  return w.finish();
}

}  // namespace ostrel::cloud::store
