// The step from one OpenVPN state notification to the next session state and its effects, as a
// table; the order the session carries them out in is the order of the fields.
#include "service/modules/openvpn/state_transition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qcs::modules::NextSessionStep;
using qcs::modules::SessionEffects;
using qcs::modules::StateNotification;

// Every other effect keeps its default, so a row using this also asserts that nothing else
// happens.
SessionEffects To(const char* state) {
  SessionEffects effects;
  effects.newState = state;
  return effects;
}

StateNotification Note(std::string name, std::string reason = "") { return {std::move(name), std::move(reason), {}, {}}; }

TEST(StateTransition, EachNotificationGivesItsStateAndEffects) {
  SessionEffects up = To("CONNECTED");
  up.takeAddresses = up.tunnelUp = up.askStatus = true;
  SessionEffects down = To("DISCONNECTED");
  down.clearAddresses = down.endSession = true;
  // Copied once `down` is complete, so a TLS error differs from a plain end only by the warning.
  SessionEffects tls = down;
  tls.noticeFirst = qcs::models::InfoMessage{"64003", "warning", "TlS Error"};
  struct Row {
    int count;
    StateNotification notification;
    int nextCount;
    SessionEffects effects;
  };
  // The count goes in and comes back out, so each row stands alone. With ping-restart it runs 0,
  // 1, 2, and the third notification ends the session and sets it to 0. A tls-error ends the
  // session at any count shown and still adds one. Rows with `{}` expect no effects at all.
  const std::vector<Row> rows = {
      {0, Note("RECONNECTING", "ping-restart"), 1, To("RECONNECTING")},
      {1, Note("RECONNECTING", "ping-restart"), 2, To("RECONNECTING")},
      {2, Note("RECONNECTING", "ping-restart"), 0, down},  // the third ends the session
      {0, Note("RECONNECTING", "tls-error"), 1, tls},      // counted, not reset
      {2, Note("RECONNECTING", "tls-error"), 3, tls},
      {2, {"CONNECTED", "SUCCESS", "10.8.0.6", "203.0.113.7"}, 2, up},  // the count stays
      {1, Note("TCP_CONNECT"), 1, To("RECONNECTING")},
      {0, Note("GET_CONFIG"), 0, To("CONNECTING")},
      {0, Note("AUTH"), 0, To("CONNECTING")},
      {1, Note("EXITING", "exit-with-notification"), 1, down},
      {1, Note("WAIT"), 1, {}},
      {1, Note("ASSIGN_IP"), 1, {}},
      {1, Note("connected"), 1, {}},  // names compare exactly
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.notification.name + " " + row.notification.reason + " after " + std::to_string(row.count));
    const auto step = NextSessionStep(row.count, row.notification);
    EXPECT_EQ(step.reconnectionCount, row.nextCount);
    // The effects are compared as a whole, so an unexpected extra one fails the row too.
    EXPECT_EQ(step.effects, row.effects);
  }
}

TEST(StateTransition, ManagementLinesGiveTheirNotification) {
  // The fields after the addresses and the line ending must not leak into the parsed values.
  const auto full = qcs::modules::ParseStateNotification(">STATE:1700000000,CONNECTED,SUCCESS,10.8.0.6,203.0.113.7,1194,,\r\n");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->name, "CONNECTED");
  EXPECT_EQ(full->reason, "SUCCESS");
  EXPECT_EQ(full->localIP, "10.8.0.6");
  EXPECT_EQ(full->remoteIP, "203.0.113.7");
  // Missing fields differ by kind: the reason becomes an empty string, the address stays unset.
  const auto shortOne = qcs::modules::ParseStateNotification(">STATE:1,RECONNECTING");
  ASSERT_TRUE(shortOne);
  EXPECT_EQ(shortOne->reason, "");
  EXPECT_EQ(shortOne->localIP, std::nullopt);
  // Refused in turn: a prefix with no fields, a missing `>`, another kind of message, and an empty
  // line.
  for (const char* line : {">STATE:", "STATE:1,EXITING", ">INFO:x,y", ""}) {
    EXPECT_FALSE(qcs::modules::ParseStateNotification(line)) << line;
  }
}

}  // namespace
