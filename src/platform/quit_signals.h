#pragma once

// SIGTERM (what a desktop session's log-out sends), SIGINT and SIGHUP end
// the client as a normal quit does: the event loop quits, so what is held is
// written and the process's temporary folder is removed on the way out.
// Called once, after the application object exists.
void quitOnTerminationSignals();
