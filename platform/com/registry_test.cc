/*
 * Tests the file-backed registry emulation. Each test gets a fresh temporary directory set as
 * XDG_CONFIG_HOME, so RegistryDir and every key created under HKEY_CLASSES_ROOT land inside it and
 * are removed afterwards. The cases cover where the store lives, round trips of text and binary
 * values with their buffer-size rules, enumeration order, recursive deletion, and the rejection of
 * key names that could reach paths outside the store.
 */
#include "platform/com/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the array must be writable and the real
    // name is read back from it.
    char dir[] = "/tmp/velora_reg_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    // The overwrite flag 1 replaces any value inherited from the environment that runs the tests.
    setenv("XDG_CONFIG_HOME", dir, 1);
  }
  void TearDown() override {
    // The variable is removed, not restored to whatever value it had before SetUp.
    unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(RegistryTest, LivesUnderXdgConfigHomeOrHome) {
  // With an absolute XDG_CONFIG_HOME the store sits directly below it.
  EXPECT_EQ(RegistryDir(), dir_ + "/velora/registry");
  // A relative XDG_CONFIG_HOME is not used, so the store falls back to HOME/.config.
  setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(RegistryDir(), "/home/someone/.config/velora/registry");
}

TEST_F(RegistryTest, StringAndBinaryValuesRoundTrip) {
  HKEY key = nullptr;
  // One call creates the whole nested path, including the intermediate CLSID and {A} levels.
  ASSERT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, "CLSID\\{A}\\InprocServer32", &key), ERROR_SUCCESS);
  const char path[] = "/opt/velora/glowlens.so";
  // The empty name addresses the key's default value; sizeof path counts the terminating zero, so
  // 23 characters are stored as 24 bytes.
  EXPECT_EQ(RegSetValueEx(key, "", REG_SZ, path, sizeof path), ERROR_SUCCESS);
  const unsigned char blob[4] = {0, 1, 0xFE, 0xFF};
  // A value name may contain a slash, unlike key names, which the last test shows are refused.
  EXPECT_EQ(RegSetValueEx(key, "Filter Data/x", REG_BINARY, blob, 4), ERROR_SUCCESS);
  RegCloseKey(key);

  ASSERT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, "CLSID\\{A}\\InprocServer32", KEY_READ, &key), ERROR_SUCCESS);
  std::string text;
  DWORD type = 0;
  EXPECT_EQ(RegQueryString(key, "", &text, &type, 1038), ERROR_SUCCESS);
  EXPECT_EQ(text, path);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  // The last argument caps the text size; 5 is smaller than the stored path, so the query reports
  // ERROR_MORE_DATA.
  EXPECT_EQ(RegQueryString(key, "", &text, &type, 5), ERROR_MORE_DATA);

  unsigned char out[8] = {};
  DWORD bytes = 0;
  // A null data pointer asks only for the size and type, so bytes receives 4.
  EXPECT_EQ(RegQueryValueEx(key, "Filter Data/x", &type, nullptr, &bytes), ERROR_SUCCESS);
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  // A buffer one byte short of the 4 stored bytes makes the query fail with ERROR_MORE_DATA.
  bytes = 3;
  EXPECT_EQ(RegQueryValueEx(key, "Filter Data/x", &type, out, &bytes), ERROR_MORE_DATA);
  bytes = sizeof out;
  EXPECT_EQ(RegQueryValueEx(key, "Filter Data/x", &type, out, &bytes), ERROR_SUCCESS);
  // The values are compared as fixed-length strings because the blob contains a zero byte.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), std::string(reinterpret_cast<const char*>(blob), 4));
  EXPECT_EQ(RegQueryValueEx(key, "missing", &type, out, &bytes), ERROR_FILE_NOT_FOUND);
  // Opened for reading: writes are refused.
  EXPECT_EQ(RegSetValueEx(key, "x", REG_SZ, "a", 2), ERROR_ACCESS_DENIED);
  RegCloseKey(key);

  // Writes leave no temporary files behind.
  for (const auto& e : std::filesystem::recursive_directory_iterator(RegistryDir()))
    EXPECT_EQ(e.path().filename().string().rfind(".tmp.", 0), std::string::npos) << e.path();
}

TEST_F(RegistryTest, OpenMissingEnumerateAndDeleteTree) {
  HKEY key = nullptr;
  // A failed open leaves the out handle null.
  EXPECT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, "CLSID\\{none}", KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  for (const char* sub : {"Cat\\Instance\\{B}", "Cat\\Instance\\{A}\\Deep"}) {
    ASSERT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, sub, &key), ERROR_SUCCESS);
    RegCloseKey(key);
  }
  ASSERT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, "Cat\\Instance", KEY_READ, &key), ERROR_SUCCESS);
  std::string name;
  // Subkeys come back in sorted name order, {A} before {B}, even though {B} was created first.
  EXPECT_EQ(RegEnumKeyEx(key, 0, &name), ERROR_SUCCESS);
  EXPECT_EQ(name, "{A}");
  EXPECT_EQ(RegEnumKeyEx(key, 1, &name), ERROR_SUCCESS);
  EXPECT_EQ(name, "{B}");
  EXPECT_EQ(RegEnumKeyEx(key, 2, &name), ERROR_NO_MORE_ITEMS);
  RegCloseKey(key);

  // Deletes {A} together with its Deep child.
  EXPECT_EQ(RegDeleteTree(HKEY_CLASSES_ROOT, "Cat\\Instance\\{A}"), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, "Cat\\Instance\\{A}\\Deep", KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  // A second delete reports the key as missing.
  EXPECT_EQ(RegDeleteTree(HKEY_CLASSES_ROOT, "Cat\\Instance\\{A}"), ERROR_FILE_NOT_FOUND);
  // The sibling {B} survives the deletion of {A}.
  EXPECT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, "Cat\\Instance\\{B}", KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(RegistryTest, KeyNamesCannotLeaveTheStore) {
  HKEY key = nullptr;
  // Each name either climbs out through "..", embeds a path separator, names the current
  // directory, or starts with the ".tmp." prefix that the earlier test looks for among temporary
  // write files.
  for (const char* bad : {"..\\escape", "a\\..\\..\\b", "a/b", ".", ".tmp.x"})
    EXPECT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, bad, &key), ERROR_INVALID_PARAMETER) << bad;
  // An empty subkey path is refused, so the root itself cannot be deleted this way.
  EXPECT_EQ(RegDeleteTree(HKEY_CLASSES_ROOT, ""), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegDeleteTree(HKEY_CLASSES_ROOT, ".."), ERROR_INVALID_PARAMETER);
}

}  // namespace
