/*
 * Checks small pieces of the application's state: save tokens, the queue that holds launches until
 * an instance is recorded, and the JSON text of a notice.
 */
#include <gtest/gtest.h>

#include <regex>

#include "app/app_state.hpp"
#include "app/notice.hpp"
#include "app/saving_state.hpp"
#include "common/sha256.hpp"

using namespace corv::app;

TEST(AppState, SaveTokenIsSixtyFourLowercaseHexDigits) {
  auto a = make_save_token(), b = make_save_token();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{64}"))) << *a;
  EXPECT_NE(*a, *b);
  // 0x00 and 0x0f show that each byte keeps its leading zero: without padding the result would be
  // shorter than two digits a byte.
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(corv::to_hex(bytes, sizeof bytes), "000fa0ff");
}

TEST(AppState, LaunchQueueHoldsLaunchesUntilTheInstanceRuns) {
  AppState st = new_app_state();
  EXPECT_FALSE(st.notices_ready->load());
  EXPECT_EQ(take_running(*st.launch_queue), nullptr);
  st.launch_queue->pending.push_back({{"corvane", "--import-corv", "/p/a.corv"}, "/", "/p/a.corv"});
  auto running = std::make_shared<RunningInstance>();
  running->data = "/data";
  // Recording the instance hands back the queued launches and empties the queue in one call, so
  // the caller must handle the returned list or those launches are lost.
  auto queued = record_running(*st.launch_queue, running);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].project, "/p/a.corv");
  EXPECT_TRUE(st.launch_queue->pending.empty());
  // The instance can be taken once; the next call gets null.
  EXPECT_EQ(take_running(*st.launch_queue), running);
  EXPECT_EQ(take_running(*st.launch_queue), nullptr);
}

TEST(AppState, NoticePayloadHasBodyThenTitle) {
  EXPECT_EQ(notice_payload({"Desktop update interrupted", "a \"b\"\n\nc", true}),
            R"({"body":"a \"b\"\n\nc","title":"Desktop update interrupted"})");
}
