// Worker threads kept between graph runs. Starting and joining a dozen threads costs about a
// millisecond on a virtual machine, as much as the arithmetic of a whole decode step of a small
// model, so the executor hands each run to threads that wait parked between runs.
#pragma once

#include "core/check.h"

namespace lectern::pool {

// A job: fn(arg, ith) for ith = 0 ... n - 1; ith 0 runs on the calling thread.
typedef void (*job_fn)(void * arg, int ith);

// Runs the job on n threads and returns once every one of them has returned from fn. Calls from
// several threads at once each get workers of their own. A thread that cannot be started is the
// caller's fatal check "rc == 0", reported through site (the generation's own prefix and file).
void run(int n, job_fn fn, void * arg, const core::check_site & site);

// Parked workers in the process (for tests).
int parked_workers();

}  // namespace lectern::pool
