// The program on a data folder someone has tampered with: a FIFO where a file belongs, lists
// with one bad record, a file far too large. It must open its window, keep running, say what
// is wrong on standard error, and leave every byte it did not write where it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "desktop_testing.hpp"

namespace lumora::testing {
namespace {

const std::string good_msg = R"({"id":1,"from":"")"
                             R"(,"group":"F1","with":"","text":"kept","at":1,"read":true})";
const std::string bad_msg = R"({"id":"two","from":"","group":"F1","with":"","text":"x","at":2})";

std::string blob_entry(const std::string& tag) {
  std::string hash = "[";
  for (int i = 0; i < 32; ++i) hash += (i ? ",7" : "7");
  hash += "]";
  return R"({"tag":")" + tag + R"(","hash":)" + hash +
         R"(,"size":10,"file":null,"seen":{"size":0,"mtime_ns":0},"owner":")" +
         std::string(64, 'a') +
         R"(","path":"Z1/f.txt","version":{"size":10,"mtime_ns":5},"groups":["F1"],)"
         R"("complete":false,"used":)" +
         std::to_string(::time(nullptr)) + "}";
}

// The files that begin with `name` followed by ".unreadable-": what the program kept aside.
std::vector<std::filesystem::path> kept_aside(const std::filesystem::path& dir,
                                              const std::string& name) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(name + ".unreadable-")) out.push_back(e.path());
  }
  return out;
}

bool window_shown(Child& child) {
  return eventually(
      [&] {
        auto w = x11::find("Lumora Zadud", child.pid());
        return !w.empty() && x11::mapped(w[0]);
      },
      60s);
}

bool says(Child& child, const std::string& text) {
  return eventually([&] { return child.stderr_text().find(text) != std::string::npos; }, 30s);
}

// A FIFO named registry.json held the start in open() before any window; one bad message
// erased the whole chat history at the next change.
TEST(HostileDataFolder, AFifoRegistryAndABadMessage) {
  TempDir dir;
  auto registry = dir.path() / "registry.json";
  ASSERT_EQ(::mkfifo(registry.c_str(), 0600), 0);
  const std::string messages = "[" + good_msg + "," + bad_msg + "]";
  write_text(dir.path() / "messages.json", messages);

  Child child({LUMORA_ZADUD}, {{"LUMORA_HOME", dir.path().string()}});
  ASSERT_TRUE(window_shown(child)) << child.stderr_text();
  EXPECT_TRUE(says(child, "registre illisible : registry.json is not a regular file"))
      << child.stderr_text();
  EXPECT_TRUE(says(child, "messages : messages.json illisible, ignoré : message 2: "))
      << child.stderr_text();
  // Past several registry reloads and watch ticks.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(child.alive()) << child.stderr_text();

  struct stat st {};
  ASSERT_EQ(::lstat(registry.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
  EXPECT_EQ(read_text(dir.path() / "messages.json"), messages)
      << "nothing changed, nothing written";
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "registry.json.tmp"));
}

// One bad entry of blobs.json rewrote it as [] (and deleted every blob tag); a 4 GiB
// messages.json was read whole into memory.
TEST(HostileDataFolder, ABadBlobEntryAndAHugeMessagesFile) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "blobs");
  auto list = dir.path() / "blobs/blobs.json";
  const auto good = blob_entry("lumora-0000000000000001");
  const std::string blobs = "[" + good + R"(,{"tag":"lumora-0000000000000002"}])";
  write_text(list, blobs);
  auto messages = dir.path() / "messages.json";
  write_text(messages, "");
  std::filesystem::resize_file(messages, std::uint64_t{4} << 30);

  Child child({LUMORA_ZADUD}, {{"LUMORA_HOME", dir.path().string()}});
  ASSERT_TRUE(window_shown(child)) << child.stderr_text();
  EXPECT_TRUE(says(child,
                   "messages : messages.json illisible, historique vide : messages.json is "
                   "larger than the limit of 536870912 bytes"))
      << child.stderr_text();
  EXPECT_TRUE(says(child, "liste des blobs : blobs.json illisible, ignoré : entry 2: "))
      << child.stderr_text();
  EXPECT_TRUE(says(child, "liste des blobs : blobs.json conservé sous blobs.json.unreadable-"))
      << child.stderr_text();
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(child.alive()) << child.stderr_text();

  auto aside = kept_aside(dir.path() / "blobs", "blobs.json");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(aside[0]), blobs) << "the list as it was is kept";
  EXPECT_EQ(read_text(list), "[" + good + "]") << "the good entry stays in the list";
  EXPECT_EQ(std::filesystem::file_size(messages), std::uint64_t{4} << 30);
  struct stat st {};
  ASSERT_EQ(::stat(messages.c_str(), &st), 0);
  EXPECT_EQ(st.st_blocks, 0) << "the huge file was written to";
}

}  // namespace
}  // namespace lumora::testing
