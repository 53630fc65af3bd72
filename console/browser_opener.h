// Opens the console page in the user's default browser: after console-only
// mode has started the console, and after a normal start-up.
#pragma once

namespace console {

// Opens http://127.0.0.1:<port>/ in the user's default browser, detached;
// nothing for a port <= 0 or when BEAUTY_NOOPEN is on. The result is not examined.
void OpenConsoleInBrowser(int port);

}  // namespace console
