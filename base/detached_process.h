// A process that outlives the launcher, cut off from everything of its
// launch, for work that must wait for others (the removal of a target
// directory still held by processes the program left running). It is a
// copy of the launcher as it stands, with no exec:
// - re-parented at once: it is the child of a child that has ended, which
//   the launcher reaps before it goes on;
// - in a session of its own, of which it is not the leader, so that it
//   never gains a controlling terminal and a hangup or a terminal's
//   signals to the launch's process group never reach it;
// - its standard input, output and error on /dev/null (closed when that
//   cannot be opened), so that whatever reads the launcher's output
//   (`$(./app)`, a pipe) sees its end when the launcher ends; it prints
//   nothing;
// - every signal but SIGKILL and SIGSTOP ignored, and blocked.
// Its other descriptors are the caller's to close. It ends by _exit.
#pragma once

enum DetachedStart {
  // In the launcher: the detached process runs.
  detached_started,
  // In the detached process.
  detached_here,
  // In the launcher: no process could be made.
  detached_failed,
};
DetachedStart start_detached_process();
