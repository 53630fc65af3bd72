/*
 * Tests that PageScriptText escapes for both HTML and script. They also check that ConsolePageHtml
 * leaves no marks and carries each platform text, escaped the same way, inside a single-quoted
 * body string.
 */
#include "console/page_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/user_hints.h"

namespace console {

namespace {

TEST(PageTextsTest, ScriptTextEscapesForHtmlAndScript) {
  struct Case { const char* in; const char* out; };
  // "</script>" shows that no tag can close the script, and the newline case shows control bytes
  // turning into \x escapes.
  const std::vector<Case> cases = {
      {"plain 文本", "plain 文本"},
      {"a<b>&\"c\"", "a&lt;b&gt;&amp;&quot;c&quot;"},
      {"it's", "it\\'s"},
      {"C:\\x", "C:\\\\x"},
      {"line\nnext", "line\\x0anext"},
      {"</script>", "&lt;/script&gt;"},
  };
  for (const Case& c : cases) EXPECT_EQ(PageScriptText(c.in), c.out) << c.in;
}

TEST(PageTextsTest, PageCarriesThePlatformTextsAndNoMarks) {
  const std::string& page = ConsolePageHtml();
  EXPECT_EQ(page.find("@NO_CAMERA_BODY@"), std::string::npos);
  EXPECT_EQ(page.find("@VCAM_MISSING_BODY@"), std::string::npos);
  // The escaped text is searched for as a quoted body: value, so a replacement outside its quotes
  // would fail.
  EXPECT_NE(page.find("body: '" + PageScriptText(platform::NoCameraBannerBody()) + "'"), std::string::npos);
  EXPECT_NE(page.find("body: '" + PageScriptText(platform::VcamMissingBannerBody()) + "'"), std::string::npos);
  // None of these listed texts may remain in the served page.
  for (const char* windowsPlace : {"设备管理器", "隐私", ".bat", "以管理员身份"})
    EXPECT_EQ(page.find(windowsPlace), std::string::npos) << windowsPlace;
  // Other texts of the page stay as they are.
  EXPECT_NE(page.find("按上面的原因处理后，重新启动本程序。"), std::string::npos);
}

}  // namespace

}  // namespace console
