// Running a child program bound to a cancellation context.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tavrel {

// The current environment with every NAME=... entry removed and NAME=value appended, so that a
// child sees exactly one value whatever the C library's lookup order.
std::vector<std::string> EnvironWith(const std::string& name, const std::string& value);

// Raises the soft limit on open descriptors to the hard limit, so that a burst of clients cannot
// take every descriptor the process needs. Children started by SpawnAndWait get the soft limit the
// process started with back, as programs that use select(2) expect. Returns the limit now in force.
Result<uint64_t> RaiseFileLimit();

// Starts `path` with no arguments beyond its own name, standard input from /dev/null, standard
// output and error inherited, no other descriptor, default signal dispositions and an empty signal
// mask, and the environment `env`; waits for it to exit. When `ctx` is cancelled while it runs, it
// is killed with SIGKILL at once. When `ctx` is already cancelled, nothing starts and kCancelled is
// returned.
// Success means exit status 0; otherwise "exit status N", "signal: NAME" (e.g. "signal: killed"),
// "start PATH: <reason>" when it could not be started, or "wait: <reason>" when its exit could not
// be collected; a death by a signal is marked kKilledBySignal. `started`, when set, gets the child's pid once it runs. With `reap_others`, every
// other child of the process that has exited (an orphan that reparented to a subreaper) is reaped
// about once a second while waiting, so that none piles up as a zombie; the child's own exit status
// is never taken by it.
extern const Error kKilledBySignal;
Error SpawnAndWait(const Context& ctx, const std::string& path, const std::vector<std::string>& env,
                 const std::function<void(pid_t)>& started = nullptr, bool reap_others = false);

// Makes the process the reaper of its orphaned descendants (PR_SET_CHILD_SUBREAPER), so that a
// child's children that outlive it become the process's children instead of init's.
Error BecomeSubreaper();

// Kills every descendant of the process with SIGKILL and reaps it, again and again until none is
// left, so that a descendant that forks meanwhile does not escape. Returns how many were killed.
// Call only when no child of the process is to survive (between agent runs); it waits for each.
// Descendants are found in /proc; without it only those that have exited are reaped.
int KillDescendants();

}  // namespace tavrel
