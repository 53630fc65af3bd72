// The console page as served: the embedded page.html with the texts that name
// the operating system's places filled in from the platform's table.
#pragma once

#include <string>

namespace console {

// Built once, on first use.
const std::string& ConsolePageHtml();

// `text` as the inside of a single-quoted script string whose value the page
// writes as HTML: HTML-escaped, then script-escaped.
std::string PageScriptText(const std::string& text);

}  // namespace console
