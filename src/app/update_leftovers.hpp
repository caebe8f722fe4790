#pragma once
// The start-up thread's tidy-up of earlier update attempts.

namespace corv::app {

// Removes what earlier update attempts left beside the executable, keeping the newest
// previous version that differs from the running one; true when one of them did not finish.
bool clean_previous_updates();

}  // namespace corv::app
