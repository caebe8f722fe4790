#pragma once
// The start-up thread's tidy-up of earlier update attempts.

namespace corv::app {

// Removes what earlier update attempts left behind; true when one of them did not finish.
// Self-updates are not part of this build yet, so there is nothing to clean up.
bool clean_previous_updates();

}  // namespace corv::app
