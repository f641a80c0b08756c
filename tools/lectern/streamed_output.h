#pragma once

#include <functional>

namespace lectern_tools {

// Runs one generation request (`generate_request` calls the C interface's generate) and prints
// the text it streams on standard output while it runs, polled from a second thread as a front
// end would. What the library itself prints on standard output during the request (its
// statistics line as the request ends) is held back until every token streamed before it has
// been printed, so that line follows the whole text instead of cutting into it.
void run_streamed(const std::function<void()> & generate_request);

}  // namespace lectern_tools
