/*
 * Feeds API answers, each a URL and a body text, to _normalizeApiBody and its helpers and compares
 * the outcome with the exact text expected, so member order and spacing count. The URL's path
 * picks the repair; a body that no repair applies to must come back untouched. Most tests are
 * tables of literal inputs that need no set-up. The last group installs a process-wide DnsService,
 * because there an answer may also name a host that gets bound to the site's address, and that
 * works only once the endpoint itself has an address.
 */
#include "alidns/webview_api_normalize.hpp"

#include <gtest/gtest.h>

#include "alidns/dns_service.hpp"
#include "support/doh_fixture.hpp"
#include "support/log_capture.hpp"

namespace kiv {
namespace {

using test::runSync;

// One row: the path in url selects the repair, and expected is the full output text, not just an
// equivalent JSON value.
struct BodyCase {
  const char* url;
  const char* input;
  const char* expected;
};

// Uses EXPECT rather than ASSERT, so one failing row does not hide the rows after it; url and
// input in the message tell the rows apart.
void expectBodies(const std::vector<BodyCase>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(_normalizeApiBody(c.url, c.input), c.expected) << c.url << " " << c.input;
}

// Each of these four URLs leads to a different repair. Two of them carry a query, which must not
// disturb the path match.
constexpr const char* kDetail = "https://api.kivsite.test/api/match/detail?id=9";
constexpr const char* kUserAdd = "https://api.kivsite.test/api/wangyi/user/add";
constexpr const char* kChatroom = "https://api.kivsite.test/api/wangyi/match/chatroom?matchId=3";
constexpr const char* kImApi = "https://api.kivsite.test/im-api/user/info";

// Query and fragment are cut off before the path is judged, and letter case is ignored. A trailing
// slash already counts as something after it. The path that holds match/detail twice is refused
// although it also ends in it.
TEST(MatchDetailApi, IsAPathEndingInMatchDetailWithNothingAfterIt) {
  const std::pair<const char*, bool> cases[] = {
      {"https://api.kivsite.test/api/match/detail", true},
      {"https://api.kivsite.test/api/match/detail?id=9&t=1", true},
      {"https://api.kivsite.test/API/Match/Detail", true},
      {"https://api.kivsite.test/match/detail#live", true},
      {"/api/match/detail", true},
      {"https://api.kivsite.test/api/match/detail/123", false},
      {"https://api.kivsite.test/api/match/detail/", false},
      {"https://api.kivsite.test/match/detail/1/match/detail", false},
      {"https://api.kivsite.test/api/match/details", false},
      {"https://api.kivsite.test/api/match/list", false},
      {"https://api.kivsite.test/api/list?next=/match/detail", false},
  };
  for (auto [url, expected] : cases) EXPECT_EQ(_isMatchDetailApi(url), expected) << url;
}

// The members of matchinfo come first, in their own order, then those of data. On a clash the
// value from data wins but stands where matchinfo had the member: in the first row id becomes 5,
// not 9, and follows status. The matchinfo object itself is kept, so readers of either place find
// their values.
TEST(MatchDetailBody, MatchinfoMembersStandInDataWhileDataKeepsItsOwnValuesAndMatchinfo) {
  expectBodies({
      {kDetail,
       R"({"code":0,"data":{"id":5,"matchinfo":{"live_urls":[{"url":"https://cdn1.example/a.flv","status":1}],"status":2,"id":9}}})",
       R"({"code":0,"data":{"live_urls":[{"url":"https://cdn1.example/a.flv","status":1}],"status":2,"id":5,"matchinfo":{"live_urls":[{"url":"https://cdn1.example/a.flv","status":1}],"status":2,"id":9}}})"},
      // Spaced input comes out compact, with non-ASCII text as itself.
      {kDetail, R"({ "data" : { "matchinfo" : { "title" : "足球 ⚽" }, "league": "中超" } })",
       R"({"data":{"title":"足球 ⚽","league":"中超","matchinfo":{"title":"足球 ⚽"}}})"},
      {"https://api.kivsite.test/api/match/detail", R"({"data":{"matchinfo":{}}})",
       R"({"data":{"matchinfo":{}}})"},
  });
}

// The inputs are spaced on purpose: a body that was parsed and written again would come out
// compact and fail here.
TEST(MatchDetailBody, OtherShapesAndOtherPathsAreLeftAsTheyCame) {
  // Under kDetail this body would be changed, so in the last two rows the path is the sole reason
  // it is left alone.
  const char* lifted = R"({ "data": { "matchinfo": { "live_urls": [] } } })";
  expectBodies({
      {kDetail, R"({ "data": { "matchinfo": null, "id": 1 } })",
       R"({ "data": { "matchinfo": null, "id": 1 } })"},
      {kDetail, R"({ "data": { "matchinfo": [1] } })", R"({ "data": { "matchinfo": [1] } })"},
      {kDetail, R"({ "data": [ { "matchinfo": {} } ] })", R"({ "data": [ { "matchinfo": {} } ] })"},
      {kDetail, R"({ "code": 0 })", R"({ "code": 0 })"},
      {"https://api.kivsite.test/api/match/detail/9", lifted, lifted},
      {"https://api.kivsite.test/api/match/list", lifted, lifted},
  });
}

// Compares parsed values, not text. The array and the bare number show that a root which is no
// object is handed back too, without raising.
TEST(ExtractMatchinfo, AnythingWithoutAMatchinfoObjectIsCopiedAsItIs) {
  const char* cases[] = {R"({"id":1})", R"({"id":1,"matchinfo":"x"})", R"({"matchinfo":null})",
                         "[1,2]", "7"};
  for (const char* text : cases)
    EXPECT_EQ(extractMatchinfo(Json::parse(text)), Json::parse(text)) << text;
}

// Numbers are compared by value, so 1.0 passes, while text must match exactly, so "01" fails. true
// is not taken for 1. An entry that is no object gives false instead of raising.
TEST(ActiveLiveUrl, StatusMustBeTheNumberOneOrTheTextOne) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"status":1})", true},
      {R"({"status":"1"})", true},
      {R"({"status":1.0})", true},
      {R"({"status":0})", false},
      {R"({"status":"01"})", false},
      {R"({"status":true})", false},
      {R"({"status":2})", false},
      {R"({"status":null})", false},
      {R"({})", false},
      {R"("1")", false},
      {"1", false},
      {R"([{"status":1}])", false},
  };
  for (auto [entry, expected] : cases)
    EXPECT_EQ(isActiveLiveUrl(Json::parse(entry)), expected) << entry;
}

// In the first row "a" has status 0, so "b" is returned although "c" is active as well. The entry
// comes back whole, with members such as hd. A live_urls that is no list, or a root that is no
// object, finds nothing.
TEST(ActiveLiveUrl, TheFirstActiveEntryInListOrderIsFound) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"live_urls":[{"url":"a","status":0},{"url":"b","status":"1"},{"url":"c","status":1}]})",
       R"({"url":"b","status":"1"})"},
      {R"({"live_urls":[{"url":"a","status":2},{"url":"c","status":1,"hd":true}]})",
       R"({"url":"c","status":1,"hd":true})"},
      {R"({"live_urls":[{"url":"a","status":0}]})", nullptr},
      {R"({"live_urls":[]})", nullptr},
      {R"({"live_urls":{"url":"a","status":1}})", nullptr},
      {R"({"urls":[{"url":"a","status":1}]})", nullptr},
      {R"([{"url":"a","status":1}])", nullptr},
  };
  for (auto [info, expected] : cases) {
    auto found = findActiveLiveUrl(Json::parse(info));
    // A null expected marks the rows where nothing may be found.
    if (expected) {
      // Has to be ASSERT, since the next check dereferences the result.
      ASSERT_TRUE(found) << info;
      EXPECT_EQ(*found, Json::parse(expected)) << info;
    } else {
      EXPECT_FALSE(found) << info;
    }
  }
}

TEST(ActiveStreamLog, NamesTheHostOfTheActiveStreamOnly) {
  test::LogCapture log;
  const std::pair<const char*, const char*> cases[] = {
      {R"({"live_urls":[{"url":"https://old.example/x","status":0},{"url":"https://Pull-CDN.example:8443/live/1.flv?k=1","status":"1"}]})",
       "pull-cdn.example"},
      {R"({"live_urls":[{"url":"rtmp://push.example/live","status":1}]})", "push.example"},
      {R"({"live_urls":[{"url":"","status":1}]})", nullptr},
      {R"({"live_urls":[{"url":null,"status":1}]})", nullptr},
      {R"({"live_urls":[{"status":1}]})", nullptr},
      {R"({"live_urls":[{"url":"https://idle.example/x","status":0}]})", nullptr},
  };
  // The capture keeps the lines of earlier rows, so this is a running total: it goes to 1, then 2,
  // and must stay at 2 through the rows that log nothing.
  int lines = 0;
  for (auto [info, host] : cases) {
    _logActiveStream(Json::parse(info));
    if (host) {
      ++lines;
      // The newline in the searched text proves that nothing, such as a port, follows the host.
      EXPECT_EQ(log.count(std::string("[kiv-bridge] stream cdn ") + host + "\n"), 1) << info;
    }
    EXPECT_EQ(log.count("[kiv-bridge] stream cdn "), lines) << info;
  }
}

// Goes through the whole normalising step, whose result is not needed here, to show that logging
// hangs on it and happens once for an answer.
TEST(ActiveStreamLog, AMatchDetailAnswerLogsItsActiveStream) {
  test::LogCapture log;
  _normalizeApiBody(
      kDetail,
      R"({"data":{"matchinfo":{"live_urls":[{"url":"https://cdn7.example/s.m3u8","status":1}]}}})");
  EXPECT_EQ(log.count("[kiv-bridge] stream cdn cdn7.example\n"), 1);
}

// An accid becomes text when it is used as user_uid (12345 gives "12345"), while a uid keeps its
// type (7 stays 7). The new data holds copies, so the top-level members remain. A null data is
// replaced in its own place, ahead of accid.
TEST(WangyiUserAdd, DataGetsTheUserMembersAndAUserUid) {
  expectBodies({
      {kUserAdd, R"({"code":0,"accid":12345})",
       R"({"code":0,"accid":12345,"data":{"accid":12345,"user_uid":"12345"}})"},
      // All user members in their own order, unknown ones left at the top; an empty accid falls
      // back to uid.
      {kUserAdd,
       R"({"other":true,"status":1,"token":"t","deivceid":"d1","accid":"","mobile":"138","nickname":"张三","uid":7})",
       R"({"other":true,"status":1,"token":"t","deivceid":"d1","accid":"","mobile":"138","nickname":"张三","uid":7,"data":{"uid":7,"nickname":"张三","mobile":"138","accid":"","deivceid":"d1","token":"t","status":1,"user_uid":7}})"},
      // A "0" user_uid is none: it is replaced where it stands.
      {kUserAdd, R"({"data":{"user_uid":"0","accid":null,"uid":"u-9"}})",
       R"({"data":{"user_uid":"u-9","accid":null,"uid":"u-9"}})"},
      {kUserAdd, R"({"data":null,"accid":"x"})",
       R"({"data":{"accid":"x","user_uid":"x"},"accid":"x"})"},
      {"https://api.kivsite.test/API/Wangyi/User/Add?t=1", R"({"accid":"a2"})",
       R"({"accid":"a2","data":{"accid":"a2","user_uid":"a2"}})"},
  });
}

// An existing user_uid wins even when accid differs, as "u1" does over "a9", and a number is as
// good as text. The spaces vanish because the body is written out again.
TEST(WangyiUserAdd, AUsableUserUidIsOnlyReserialised) {
  expectBodies({
      {kUserAdd, R"({ "data": { "user_uid": "u1", "accid": "a9" }, "code": 0 })",
       R"({"data":{"user_uid":"u1","accid":"a9"},"code":0})"},
      {kUserAdd, R"({ "data": { "user_uid": 44 } })", R"({"data":{"user_uid":44}})"},
  });
}

// An empty uid is accepted here and gives an empty user_uid, unlike in the private-chat repair
// further down, which passes over empty values. With no user member at all, an empty data is still
// added.
TEST(WangyiUserAdd, UidFallbackRefusesOnlyNullAndZero) {
  expectBodies({
      {kUserAdd, R"({"data":{"uid":0}})", R"({"data":{"uid":0}})"},
      {kUserAdd, R"({"data":{"uid":"0"}})", R"({"data":{"uid":"0"}})"},
      {kUserAdd, R"({"data":{"uid":null}})", R"({"data":{"uid":null}})"},
      {kUserAdd, R"({"uid":""})", R"({"uid":"","data":{"uid":"","user_uid":""}})"},
      {kUserAdd, R"({"code":1})", R"({"code":1,"data":{}})"},
  });
}

// With an object in data, addr and roomid are dropped from the top and not copied in. Otherwise
// data is built from copies and the top-level ones stay. Presence counts, not value: a null roomid
// is enough to replace the text "x". With neither member present, even an array in data survives.
TEST(WangyiChatroom, AddrAndRoomidLeaveTheTopWhenDataIsAnObjectElseMoveIntoANewData) {
  expectBodies({
      {kChatroom, R"({"addr":["wss://a"],"data":{"name":"r"},"roomid":9})",
       R"({"data":{"name":"r"}})"},
      {kChatroom, R"({"code":0,"addr":"wss://a","roomid":9})",
       R"({"code":0,"addr":"wss://a","roomid":9,"data":{"addr":"wss://a","roomid":9}})"},
      {kChatroom, R"({"roomid":null,"data":"x"})", R"({"roomid":null,"data":{"roomid":null}})"},
      {kChatroom, R"({ "code": 0, "data": [] })", R"({"code":0,"data":[]})"},
  });
}

// The text has members that both the chat-room and the user-add repair would act on, and spaces
// that rewriting would remove.
TEST(WangyiPaths, OtherWangyiPathsAreLeftAsTheyCame) {
  const char* text = R"({ "addr": "wss://a", "accid": "a1" })";
  expectBodies({
      {"https://api.kivsite.test/api/wangyi/match/other", text, text},
      {"https://api.kivsite.test/api/wangyi/user/del", text, text},
      {"https://api.kivsite.test/api/yunxin/user/add", text, text},
  });
}

// A userInfo text is replaced by the object it holds, and only then searched for user_uid. Text
// that is broken, blank or holds no object is kept, and the search goes on to the root, giving
// "r5" or 2 here.
TEST(PrivateImApi, UserInfoTextIsParsedAndGivesTheUserUid) {
  expectBodies({
      {kImApi, R"({"data":{"userInfo":"{\"user_uid\":\"u7\",\"uid\":3}"}})",
       R"({"data":{"userInfo":{"user_uid":"u7","uid":3},"user_uid":"u7"}})"},
      // Unusable texts stay as they are.
      {kImApi, R"({"data":{"userInfo":"not json"},"id":"r5"})",
       R"({"data":{"userInfo":"not json","user_uid":"r5"},"id":"r5"})"},
      {kImApi, R"({"data":{"userInfo":"[1]"},"id":"r5"})",
       R"({"data":{"userInfo":"[1]","user_uid":"r5"},"id":"r5"})"},
      {kImApi, R"({"data":{"userInfo":"  "},"uid":2})",
       R"({"data":{"userInfo":"  ","user_uid":2},"uid":2})"},
  });
}

// Both uid and id of one object are tried before the next object: in the first row data's id 11
// beats userInfo's uid 3 and the root's 99. Null-like values, meaning 0, "0" and "", are passed
// over. If nothing is left, no user_uid is added.
TEST(PrivateImApi, UserUidFallsBackToUidThenIdOfDataUserInfoAndRootInThatOrder) {
  expectBodies({
      {kImApi, R"({"data":{"id":11,"userInfo":"{\"uid\":3}"},"uid":99})",
       R"({"data":{"id":11,"userInfo":{"uid":3},"user_uid":11},"uid":99})"},
      {kImApi, R"({"data":{"uid":"d1","id":11},"uid":99})",
       R"({"data":{"uid":"d1","id":11,"user_uid":"d1"},"uid":99})"},
      {kImApi, R"({"data":{"userInfo":{"uid":"0","id":"ui-4"}},"uid":99})",
       R"({"data":{"userInfo":{"uid":"0","id":"ui-4"},"user_uid":"ui-4"},"uid":99})"},
      {kImApi, R"({"data":{"userInfo":{"uid":""}},"uid":0,"id":"r1"})",
       R"({"data":{"userInfo":{"uid":""},"user_uid":"r1"},"uid":0,"id":"r1"})"},
      {kImApi, R"({"data":{"uid":0}})", R"({"data":{"uid":0}})"},
  });
}

// The rule holds at each level: in the third row the empty user_uid of data and the "0" of
// userInfo are both refused, so userInfo's id 5 is used. The replacement keeps the member's
// position.
TEST(PrivateImApi, AZeroUserUidCountsAsNone) {
  expectBodies({
      {kImApi, R"({"data":{"user_uid":"0","uid":8}})", R"({"data":{"user_uid":8,"uid":8}})"},
      {kImApi, R"({"data":{"user_uid":0},"uid":"x"})", R"({"data":{"user_uid":"x"},"uid":"x"})"},
      {kImApi, R"({"data":{"user_uid":"","userInfo":{"user_uid":"0","id":5}}})",
       R"({"data":{"user_uid":5,"userInfo":{"user_uid":"0","id":5}}})"},
      {kImApi, R"({ "data": { "user_uid": "keep", "uid": 1 } })",
       R"({"data":{"user_uid":"keep","uid":1}})"},
  });
}

// An array in data is replaced where it stands. The members are copies, so a top-level userInfo
// remains text while its copy in data is parsed. Members that do not describe the user, such as
// code, are not copied.
TEST(PrivateImApi, WithoutADataObjectOneIsBuiltFromTheTopLevelMembers) {
  expectBodies({
      {kImApi, R"({"data":[],"token":"t","uid":7})",
       R"({"data":{"token":"t","uid":7,"user_uid":7},"token":"t","uid":7})"},
      {kImApi, R"({"nickname":"李","id":"i1","code":0,"userInfo":"{\"user_uid\":\"u2\"}"})",
       R"({"nickname":"李","id":"i1","code":0,"userInfo":"{\"user_uid\":\"u2\"}","data":{"userInfo":{"user_uid":"u2"},"id":"i1","nickname":"李","user_uid":"u2"}})"},
  });
}

// Unlike the user-add repair, this one adds no empty data when there is nothing to put in it.
TEST(PrivateImApi, WithNothingToBuildAUserFromDataIsLeftAlone) {
  expectBodies({
      {kImApi, R"({ "data": [1], "code": 0 })", R"({"data":[1],"code":0})"},
      {kImApi, R"({"data":null})", R"({"data":null})"},
      {kImApi, R"({"code":0})", R"({"code":0})"},
      {kImApi, R"({"data":{}})", R"({"data":{}})"},
  });
}

// The prefix needs its closing slash and must start the path, so "/api/im-api/a" and a mention in
// the query do not count. Letter case is ignored.
TEST(PrivateImApi, OnlyPathsBeginningWithImApiAreRepaired) {
  const std::pair<const char*, bool> cases[] = {
      {"https://api.kivsite.test/im-api/a", true},
      {"https://api.kivsite.test/IM-API/a?x=1", true},
      {"/im-api/user", true},
      {"https://api.kivsite.test/api/im-api/a", false},
      {"https://api.kivsite.test/im-api", false},
      {"https://api.kivsite.test/a?next=/im-api/", false},
  };
  const std::string text = R"({"uid":5})";
  for (auto [url, repaired] : cases) {
    auto out = _normalizeApiBody(url, text);
    EXPECT_EQ(out, repaired ? R"({"uid":5,"data":{"uid":5,"user_uid":5}})" : text) << url;
  }
}

// Runs all 35 pairs of five URLs and seven texts. The last URL matches two repairs at once, and
// "[1, 2]" would lose its space if it were written out again.
TEST(NormalizeApiBody, TextThatIsNotAJsonObjectPassesUnchangedOnEveryPath) {
  const char* urls[] = {kDetail, kUserAdd, kChatroom, kImApi,
                        "https://api.kivsite.test/im-api/wangyi/user/add"};
  const char* texts[] = {"<html>oops</html>", "[1, 2]", "\"text\"", "", "{\"data\":", "null", "12"};
  for (const char* url : urls) {
    for (const char* text : texts)
      EXPECT_EQ(_normalizeApiBody(url, text), text) << url << " " << text;
  }
}

// In the second row the user-add step sets user_uid to "a1" from accid, and the private-chat step
// then finds it usable and leaves it. On its own that step would have chosen uid 5.
TEST(NormalizeApiBody, AWangyiPathUnderImApiIsRepairedByBothInOrder) {
  // The chat-room step builds "data" first; the private-chat step then adds the
  // root's uid to it. The other order would have dropped the top-level addr.
  expectBodies({
      {"https://api.kivsite.test/im-api/wangyi/match/chatroom",
       R"({"addr":"a","roomid":1,"uid":3})",
       R"({"addr":"a","roomid":1,"uid":3,"data":{"addr":"a","roomid":1,"user_uid":3}})"},
      {"https://api.kivsite.test/im-api/wangyi/user/add", R"({"uid":5,"accid":"a1"})",
       R"({"uid":5,"accid":"a1","data":{"uid":5,"accid":"a1","user_uid":"a1"}})"},
  });
}

// A process service whose endpoint is bound to the test world's site address.
class ImProductHost : public test::DohFixture {
 protected:
  // The client is set up to completion before the service is installed, so code that looks up the
  // process service finds a ready one.
  ImProductHost() {
    service = std::make_shared<DnsService>(
        context.get_executor(), loadSettingsFrom(world.settingsFile()).settings, preferences);
    runSync(context, service->setupAliDnsClient());
    installDnsService(service);
  }
  // Clears the process-wide slot so that the next test does not meet this fixture's service. The
  // body runs before the members are destroyed.
  ~ImProductHost() override { installDnsService(nullptr); }

  // Kept out of the constructor because one test needs an endpoint that has no address yet.
  void bindSite() {
    service->kivAccess.get()->_apply(testworld::kSiteHost, world.siteAddress(), 60, 60, false,
                                     false);
  }

  // Flattens the bindings to "host=ip" texts, so two snapshots can be compared and a mismatch
  // prints readably.
  std::vector<std::string> boundHosts() const {
    std::vector<std::string> hosts;
    for (const auto& [host, ip] : service->hostIpBinding) hosts.push_back(host + "=" + ip);
    return hosts;
  }

  // Declared before service and therefore already capturing while the constructor body sets the
  // service up.
  test::LogCapture log;
  std::shared_ptr<DnsService> service;
};

TEST_F(ImProductHost, TheHostNamedInDataIsBoundToTheSiteAddress) {
  bindSite();
  const std::pair<const char*, const char*> cases[] = {
      {R"({"code":0,"data":"chat1.kivchat.test"})", "chat1.kivchat.test"},
      {R"({"data":"Chat2.KivChat.test"})", "chat2.kivchat.test"},
      {R"({"data":"wss://chat3.kivchat.test:8443/socket?x=1"})", "chat3.kivchat.test"},
      {R"({"data":"https://CHAT4.kivchat.test/"})", "chat4.kivchat.test"},
  };
  for (auto [text, host] : cases) {
    _normalizeApiBody("https://api.kivsite.test/api/im/getImProductHost?app=1", text);
    const std::string* ip = service->hostIpBinding.find(host);
    // find gives a null pointer for a host that is not bound, so this must stop the test before
    // the pointer is read.
    ASSERT_TRUE(ip) << text;
    EXPECT_EQ(*ip, world.siteAddress());
    EXPECT_TRUE(
        log.has("[kiv] bind companion host=" + std::string(host) + " ip=" + world.siteAddress()))
        << text;
  }
}

// A host with a space, localhost, an empty text and a data that is no text are all refused. The
// path is matched with its letter case, unlike in the repairs above: getimproducthost binds
// nothing.
TEST_F(ImProductHost, NothingIsBoundWithoutAUsableHostOrOutsideThatApi) {
  bindSite();
  // Taken after bindSite, when an address is available, so a missing binding can only come from
  // the URL or the body.
  auto before = boundHosts();
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.kivsite.test/api/getImProductHost", R"({"data":"chat host.kivchat.test"})"},
      {"https://api.kivsite.test/api/getImProductHost", R"({"data":"localhost"})"},
      {"https://api.kivsite.test/api/getImProductHost", R"({"data":""})"},
      {"https://api.kivsite.test/api/getImProductHost", R"({"data":{"host":"chat.kivchat.test"}})"},
      {"https://api.kivsite.test/api/getImProductHost", R"({"host":"chat.kivchat.test"})"},
      {"https://api.kivsite.test/api/getImProductHost", R"(chat.kivchat.test)"},
      {"https://api.kivsite.test/api/getimproducthost", R"({"data":"chat.kivchat.test"})"},
      {"https://api.kivsite.test/api/getChatHost", R"({"data":"chat.kivchat.test"})"},
  };
  for (auto [url, text] : cases) _maybeBindImProductHost(url, text);
  EXPECT_EQ(boundHosts(), before);
  EXPECT_FALSE(log.has("bind companion host"));
}

// The binding is a side effect of normalising: the text keeps even its spaces, while the host is
// bound all the same.
TEST_F(ImProductHost, TheAnswerItselfIsNeverChanged) {
  bindSite();
  const char* text = R"({ "code": 0, "data": "chat5.kivchat.test" })";
  EXPECT_EQ(_normalizeApiBody("https://api.kivsite.test/api/getImProductHost", text), text);
  EXPECT_TRUE(service->hostIpBinding.find("chat5.kivchat.test"));
}

// bindSite is left out here, so the first call finds a service whose endpoint has no address to
// give.
TEST_F(ImProductHost, AnEndpointWithoutAnAddressOrNoServiceBindsNothingAndRaisesNothing) {
  const char* text = R"({"data":"chat6.kivchat.test"})";
  EXPECT_NO_THROW(_maybeBindImProductHost("https://api.kivsite.test/getImProductHost", text));
  EXPECT_FALSE(service->hostIpBinding.find("chat6.kivchat.test"));
  // From here on there is no process service at all. The fixture's own pointer still keeps the
  // object alive.
  installDnsService(nullptr);
  EXPECT_NO_THROW(_maybeBindImProductHost("https://api.kivsite.test/getImProductHost", text));
  EXPECT_FALSE(log.has("bind companion host"));
}

}  // namespace
}  // namespace kiv
