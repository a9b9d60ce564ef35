#pragma once
// The HTTP plug-in: requests the page sends through the shell instead of its
// web view, bounded by the fetch scope of the command access table.
//
//   "plugin:http|fetch"       {clientConfig: {method, url, headers?, data?,
//                              connectTimeout?, maxRedirections?}}  -> rid
//   "plugin:http|fetch_send"  {rid} -> {status, statusText, url, headers, rid}
//   "plugin:http|fetch_read_body"   {rid} -> bytes: the next piece of the body
//                                    and one byte more, 1 when the body ends
//                                    with this piece, else 0
//   "plugin:http|fetch_cancel"      {rid} -> null
//   "plugin:http|fetch_cancel_body" {rid} -> null
//
// "fetch" only checks and records the request; "fetch_send" makes it on a
// pool of its own (`kFetchThreads`) and reads the whole body (within platform/web/http_fetch.h's
// limits) before it answers with a second rid for reading the body. `headers`
// is a list of [name, value] pairs (an object of name: value is taken too),
// `data` a list of bytes or a text. An address that the scope values do not
// admit fails with "url not allowed on the configured scope: {url}" before
// anything is recorded; so does every scheme but http and https.
#include "platform/web/http_fetch.h"
#include "shell/plugin_call.h"

#include <boost/asio/awaitable.hpp>

namespace tavolin::shell {

// At most this many requests recorded and not yet sent or cancelled, and
// this many bodies not yet read to the end; past them a call is refused.
inline constexpr std::size_t kMaxOpenFetches = 64;
inline constexpr std::size_t kMaxUnreadBodies = 8;
// Requests sent at once; more wait for one of them to end.
inline constexpr std::size_t kFetchThreads = 4;
// The largest piece "fetch_read_body" hands out.
inline constexpr std::size_t kFetchBodyPiece = 64 * 1024;

platform::CommandResult http_fetch(const PluginCall& call);
boost::asio::awaitable<platform::CommandResult> http_fetch_send(PluginCall call);
platform::CommandResult http_fetch_read_body(const PluginCall& call);
platform::CommandResult http_fetch_cancel(const PluginCall& call);
platform::CommandResult http_fetch_cancel_body(const PluginCall& call);

}  // namespace tavolin::shell
