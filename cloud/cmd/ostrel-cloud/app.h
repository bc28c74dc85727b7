// The ostrel-cloud program: flags, the admin commands and serving.
//
//   ostrel-cloud [flags]                       serve
//   ostrel-cloud [flags] dev-cert [--force] DIR  make a development CA and server certificate
//   ostrel-cloud [flags] job add PEER COMMAND  queue a job
//   ostrel-cloud [flags] job show ID           print a job
//   ostrel-cloud [flags] peers                 list peers as JSON
//   ostrel-cloud [flags] peers approve PEER    admit a pending or revoked peer
//   ostrel-cloud [flags] revoke PEER           revoke a peer until it is approved again
//   ostrel-cloud [flags] operator add|remove EMAIL | operator list
//   ostrel-cloud [flags] audit [--since T]     print the audit as JSON lines, oldest first
//                                              (T: Unix milliseconds or RFC 3339)
//
// The commands that change something (job add, peers approve, revoke,
// operator add and remove) write an audit row in the same transaction, with
// the actor "cli:<user>" (the login name of the user running the command).
//
// Thread safety: Run is called once, from main.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/store/store.h"

namespace ostrel::cloud::app {

// Runs the program with its arguments (without the program name); returns
// the exit status. Output goes to out, errors and logs to err.
int Run(const std::vector<std::string>& args, FILE* out = stdout, FILE* err = stderr);

// The enrolment policy without -enroll for a listen host: open on a loopback
// address (127.0.0.0/8, "localhost"), where only this machine's bases can
// reach the queue; approve on any other.
store::Enrolment defaultEnrolment(std::string_view host);

}  // namespace ostrel::cloud::app
