#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace kiv {

class WebView;

// Rewrites the site's API answers into the shapes its chat and player code
// accepts inside the shell. Every normaliser hands on text it cannot read, or
// that is not a JSON object, unchanged; none throws.

// The text to hand to the page for an answer fetched from `url`.
std::string _normalizeApiBody(const std::string& url, const std::string& text);

bool _isMatchDetailApi(const std::string& url);

// The match detail with the members of its "matchinfo" lifted beside it;
// "matchinfo" itself stays, and the detail's own members win over its.
Json extractMatchinfo(const Json& detail);
// The first entry of info["live_urls"] that is active, copied.
std::optional<Json> findActiveLiveUrl(const Json& info);
bool isActiveLiveUrl(const Json& entry);

std::string _normalizeMatchDetailBody(const std::string& url, const std::string& text);
std::string _normalizeWangyiImApiBody(const std::string& url, const std::string& text);
Json _normalizeWangyiChatroom(Json root);
Json _normalizeWangyiUserAdd(Json root);
std::string _normalizePrivateImApiBody(const std::string& url, const std::string& text);
// Gives `data` a usable "user_uid" taken from its user info, itself or the root.
void _ensureImUserUid(Json& data, const Json& root);
void _logActiveStream(const Json& info);

// Binds the chat host named by a "getImProductHost" answer to the site's
// address and tells the page about it.
void _maybeBindImProductHost(const std::string& url, const std::string& text);
// Runs the page's host-ready hook through imHostController, without waiting.
void _notifyImHostReady(const std::string& host);

// The web view whose page hears about the chat host (the shell's DoH web view).
// Held weakly: a notification after the web view is gone does nothing.
void setImHostController(std::shared_ptr<WebView> controller);
void clearImHostController();
std::shared_ptr<WebView> imHostController();

// The private-chat patch: a document-end, main-frame page script that drives
// the page's chat store until the private chat is initialised and connected.
std::string privateChatPatchScript();

}  // namespace kiv
