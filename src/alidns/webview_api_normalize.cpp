#include "alidns/webview_api_normalize.hpp"

#include <boost/asio/awaitable.hpp>

#include "alidns/dns_service.hpp"
#include "base/kiv_log.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "chat_scripts.hpp"
#include "platform/web_view_port.hpp"

namespace kiv {
namespace {

std::weak_ptr<WebView> imHostControllerRef;

// The members a chat-user answer may carry at its top level instead of in
// "data"; "deivceid" is the site's own spelling.
constexpr const char* kWangyiUserMembers[] = {"uid",      "nickname", "mobile", "accid",
                                              "deivceid", "token",    "status"};
constexpr const char* kPrivateImMembers[] = {"userInfo", "user_uid", "token",
                                             "uid",      "id",       "nickname"};

// The pointer leads into `object` and holds only until that object is changed. A member that is
// present but null gives a non-null pointer, so callers test is_null themselves.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A null, a list or a string under `key` counts as no object, which sends the callers to the
// members at the top level instead.
bool isObjectMember(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value && value->is_object();
}

// What the site's code would print for a value; absent and null print nothing.
std::string textOf(const Json* value) {
  if (!value || value->is_null()) return "";
  return jsonAsText(*value);
}

// The site marks "no user" with 0 or "0" as often as with null.
bool isZeroMark(const Json& value) {
  // Numbers are compared as double, so 0 and 0.0 both count; text must be exactly "0".
  if (value.is_number()) return value.get<double>() == 0;
  return value.is_string() && value.get_ref<const std::string&>() == "0";
}

// Refuses an absent member, null, 0, "0" and ""; 15 or "a9" passes.
bool isIdentifier(const Json* value) {
  return value && !value->is_null() && !isZeroMark(*value) && !textOf(value).empty();
}

// Valid JSON that is a list or a plain value gives nothing too; callers then return the original
// text rather than a reprinted copy.
std::optional<Json> parseObject(const std::string& text) {
  auto parsed = parseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

// The chat host a "getImProductHost" answer names in "data": a URL, or a bare
// host name, which a URL parser reads as a path.
std::optional<std::string> imProductHostOf(const std::string& text) {
  auto root = parseObject(text);
  if (!root) return std::nullopt;
  const Json* data = member(*root, "data");
  if (!data || !data->is_string() || data->get_ref<const std::string&>().empty())
    return std::nullopt;
  const auto& named = data->get_ref<const std::string&>();
  auto url = Url::parse(named);
  if (!url) return std::nullopt;
  if (!url->host.empty()) return url->host;
  // A name with a dot and no space is returned as written; a bare "localhost" is refused.
  if (contains(named, ".") && !contains(named, " ")) return named;
  return std::nullopt;
}

boost::asio::awaitable<void> evaluateInPage(std::shared_ptr<WebView> controller,
                                            std::string script) {
  co_await controller->evaluate(script);
}

}  // namespace

// The rewriters are chained, so a path that suits two of them gets both changes, the later one
// seeing the earlier one's output.
std::string _normalizeApiBody(const std::string& url, const std::string& text) {
  _maybeBindImProductHost(url, text);
  std::string body = _normalizeMatchDetailBody(url, text);
  body = _normalizeWangyiImApiBody(url, body);
  return _normalizePrivateImApiBody(url, body);
}

bool _isMatchDetailApi(const std::string& url) {
  auto path = lowerPathOf(url);
  // "/api/match/detail" passes. "/match/detail/7" fails on its ending, and the second test also
  // refuses "/match/detail/match/detail".
  return endsWith(path, "/match/detail") && !contains(path, "/match/detail/");
}

Json extractMatchinfo(const Json& detail) {
  const Json* matchinfo = member(detail, "matchinfo");
  if (!matchinfo || !matchinfo->is_object()) return detail;
  Json lifted = Json::object();
  for (auto item = matchinfo->begin(); item != matchinfo->end(); ++item)
    lifted[item.key()] = item.value();
  // Written second so that it overwrites: {"id":1,"matchinfo":{"id":2,"x":3}} comes out with id 1
  // and x 3.
  for (auto item = detail.begin(); item != detail.end(); ++item) {
    if (item.key() != "matchinfo") lifted[item.key()] = item.value();
  }
  // Put back last, because "matchinfo" may itself have held a member of that name, which the first
  // loop would have lifted into this place.
  lifted["matchinfo"] = *matchinfo;
  return lifted;
}

std::optional<Json> findActiveLiveUrl(const Json& info) {
  const Json* liveUrls = member(info, "live_urls");
  if (!liveUrls || !liveUrls->is_array()) return std::nullopt;
  for (const auto& entry : *liveUrls) {
    if (isActiveLiveUrl(entry)) return entry;
  }
  return std::nullopt;
}

bool isActiveLiveUrl(const Json& entry) {
  const Json* status = member(entry, "status");
  if (!status) return false;
  // 1, 1.0 and "1" are active; a JSON true is not a number and so is not.
  if (status->is_number()) return status->get<double>() == 1;
  return status->is_string() && status->get_ref<const std::string&>() == "1";
}

std::string _normalizeMatchDetailBody(const std::string& url, const std::string& text) {
  if (!_isMatchDetailApi(url)) return text;
  auto root = parseObject(text);
  if (!root || !isObjectMember(*root, "data")) return text;
  Json& data = (*root)["data"];
  if (!isObjectMember(data, "matchinfo")) return text;
  // `data` refers into the root, so the lifted object is built apart from it and then moved in,
  // and printing the root shows the change.
  Json lifted = extractMatchinfo(data);
  data = std::move(lifted);
  _logActiveStream(data);
  return toJsonText(*root);
}

// Expects the lifted detail, since it looks for "live_urls" at the top level only. Just the host
// is logged, leaving out the stream URL's path and query.
void _logActiveStream(const Json& info) {
  auto entry = findActiveLiveUrl(info);
  if (!entry) return;
  auto url = textOf(member(*entry, "url"));
  if (url.empty()) return;
  auto parsed = Url::parse(url);
  if (parsed) kivLogKey("[kiv-bridge] stream cdn " + parsed->host);
}

std::string _normalizeWangyiImApiBody(const std::string& url, const std::string& text) {
  auto path = lowerPathOf(url);
  if (!contains(path, "/wangyi/")) return text;
  // User-add is tested first and wins if a path holds both markers; other Wangyi paths are
  // returned untouched.
  bool userAdd = contains(path, "/wangyi/user/add");
  if (!userAdd && !contains(path, "/wangyi/match/chatroom")) return text;
  auto root = parseObject(text);
  if (!root) return text;
  return toJsonText(userAdd ? _normalizeWangyiUserAdd(std::move(*root))
                            : _normalizeWangyiChatroom(std::move(*root)));
}

Json _normalizeWangyiChatroom(Json root) {
  if (!root.is_object()) return root;
  // With a "data" object in place, the top-level "addr" and "roomid" are dropped and "data" is
  // left as it is.
  if (isObjectMember(root, "data")) {
    root.erase("addr");
    root.erase("roomid");
    return root;
  }
  Json room = Json::object();
  for (const char* key : {"addr", "roomid"}) {
    if (const Json* value = member(root, key)) room[key] = *value;
  }
  // An answer with neither member keeps whatever "data" it had, even null or a list.
  if (!room.empty()) root["data"] = std::move(room);
  return root;
}

Json _normalizeWangyiUserAdd(Json root) {
  if (!root.is_object()) return root;
  Json user = Json::object();
  if (isObjectMember(root, "data")) {
    user = root["data"];
  } else {
    for (const char* key : kWangyiUserMembers) {
      if (const Json* value = member(root, key)) user[key] = *value;
    }
  }
  // A usable "user_uid" is kept. Otherwise "accid" is preferred to "uid": {"uid":7,"accid":"a9"}
  // gives "a9" as text, and without the accid it gives the number 7.
  if (!isIdentifier(member(user, "user_uid"))) {
    const Json* uid = member(user, "uid");
    if (auto accid = textOf(member(user, "accid")); !accid.empty()) {
      user["user_uid"] = accid;
    } else if (uid && !uid->is_null() && !isZeroMark(*uid)) {
      // `uid` points into `user`, whose storage may move when a member is added, so the value is
      // copied out first.
      Json kept = *uid;
      user["user_uid"] = std::move(kept);
    }
  }
  // Set even when nothing was gathered, so such an answer ends up with an empty object as its
  // "data".
  root["data"] = std::move(user);
  return root;
}

std::string _normalizePrivateImApiBody(const std::string& url, const std::string& text) {
  if (!startsWith(lowerPathOf(url), "/im-api/")) return text;
  auto root = parseObject(text);
  if (!root) return text;
  bool hadDataObject = isObjectMember(*root, "data");
  Json data = Json::object();
  if (hadDataObject) {
    data = (*root)["data"];
  } else {
    for (const char* key : kPrivateImMembers) {
      if (const Json* value = member(*root, key)) data[key] = *value;
    }
  }
  // `data` is a separate copy, so it can be changed here while the root is still read as the last
  // place to look.
  _ensureImUserUid(data, *root);
  // With nothing to build a user from, the answer keeps its own "data" (a
  // list, a null, or none) rather than getting an empty object the page
  // would mistake for a user.
  if (hadDataObject || !data.empty()) (*root)["data"] = std::move(data);
  return toJsonText(*root);
}

// Searches in a fixed order: "user_uid" in `data`, then in the user info, then "uid" before "id"
// in `data`, the user info and the root. With {"id":5,"userInfo":{"uid":9}} the result is 5,
// because `data` is finished before the user info is tried.
void _ensureImUserUid(Json& data, const Json& root) {
  if (!data.is_object()) return;
  std::optional<Json> userInfo;
  if (const Json* info = member(data, "userInfo")) {
    // The user info may arrive as JSON text. It is unpacked in place even if "user_uid" is already
    // usable; text that is not an object stays a string.
    if (info->is_string() && !trim(info->get_ref<const std::string&>()).empty()) {
      auto parsed = parseObject(info->get<std::string>());
      if (parsed) {
        // Copied before the next line moves the parsed object away.
        userInfo = *parsed;
        data["userInfo"] = std::move(*parsed);
      }
    } else if (info->is_object()) {
      userInfo = *info;
    }
  }
  if (isIdentifier(member(data, "user_uid"))) return;
  if (userInfo) {
    if (const Json* uid = member(*userInfo, "user_uid"); isIdentifier(uid)) {
      Json found = *uid;
      data["user_uid"] = std::move(found);
      return;
    }
  }
  const Json* sources[] = {&data, userInfo ? &*userInfo : nullptr, &root};
  for (const Json* source : sources) {
    if (!source) continue;
    for (const char* key : {"uid", "id"}) {
      if (const Json* value = member(*source, key); isIdentifier(value)) {
        Json found = *value;  // copied first: adding a member may move `data`'s storage
        data["user_uid"] = std::move(found);
        return;
      }
    }
  }
}

void _maybeBindImProductHost(const std::string& url, const std::string& text) {
  if (!contains(url, "getImProductHost")) return;
  auto host = imProductHostOf(text);
  if (!host) return;
  // A failure while binding ends here, so the page's answer is still delivered and the page does
  // not hear of a host that was not bound.
  try {
    auto& service = dnsService();
    // Before the endpoint exists there is no address to bind to, and the page
    // is not told either: the host is named again by the next such answer.
    if (!service.kivAccess.isSet()) return;
    service.kivAccess.get()->bindCompanionHost(*host);
  } catch (const std::exception&) {
    return;
  }
  _notifyImHostReady(*host);
}

void _notifyImHostReady(const std::string& host) {
  auto controller = imHostControllerRef.lock();
  if (!controller) return;
  // Printing the host as JSON gives a quoted, escaped string literal, so a quote inside it cannot
  // end the argument. The && makes the script do nothing on a page without the hook.
  std::string script =
      "window.__kivOnImHostReady&&window.__kivOnImHostReady(" + toJsonText(Json(host)) + ");";
  spawnQuietly(controller->executor(), evaluateInPage(controller, std::move(script)));
}

void setImHostController(std::shared_ptr<WebView> controller) {
  imHostControllerRef = controller;
}

void clearImHostController() {
  imHostControllerRef.reset();
}

std::shared_ptr<WebView> imHostController() {
  return imHostControllerRef.lock();
}

std::string privateChatPatchScript() {
  return std::string(embedded::kPrivateChatPatch);
}

}  // namespace kiv
