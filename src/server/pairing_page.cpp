/*
 * Answers GET / with one fixed HTML template filled in per request. The handler reduces the last
 * `pair` value of the query to its digits, and the renderer puts that code and the bound port into
 * the template. From there the work moves to the browser: an empty code shows the plain notice, a
 * non-empty one is posted back to /api/auto-pair, and the reply decides between the success and
 * the error section. The code is not checked while the page is built, so a wrong one still gets
 * status 200 and fails only at that post.
 */
#include "server/pairing_page.h"

#include "server/query_fields.h"

#include <fmt/format.h>

#include <utility>

namespace tavolin::server {
namespace {

// Three insertion points: {0} the port in the visible sentence and as the
// script's fallback port, {1} the code inside a script string. Both are
// digits only, so nothing inserted can break out of its place.
constexpr std::string_view kTemplate = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tavolin EPOS - Pairing</title>
<style>
  body {{ margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         background: #0a0a0a; color: #fafafa;
         font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial, sans-serif; }}
  .card {{ background: #1a1a1a; border: 1px solid #2a2a2a; border-radius: 12px; padding: 2rem;
          max-width: 400px; width: 100%; margin: 0 auto; text-align: center; box-sizing: border-box; }}
  .spinner {{ width: 24px; height: 24px; margin: 0 auto 1rem; border-radius: 50%;
             border: 3px solid #2a2a2a; border-top-color: #3b82f6; animation: spin 0.8s linear infinite; }}
  @keyframes spin {{ to {{ transform: rotate(360deg); }} }}
  .success {{ color: #22c55e; }}
  .error {{ color: #ef4444; }}
  .info {{ font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; background: #0a0a0a;
          border: 1px solid #2a2a2a; border-radius: 8px; padding: 0.75rem; margin-top: 1rem;
          word-break: break-all; }}
  .steps {{ text-align: left; }}
  .hidden {{ display: none; }}
</style>
</head>
<body>
<div class="card">
  <div id="loading">
    <div class="spinner"></div>
    <h2>Connecting to POS...</h2>
    <p>Pairing your device automatically</p>
  </div>
  <div id="success" class="hidden">
    <h2 class="success">Connected!</h2>
    <p>This device has been paired with the POS terminal.</p>
    <p>Next steps:</p>
    <ol class="steps">
      <li>Open the EPOS app on this tablet</li>
      <li>Set the server URL to: <code id="server-url"></code></li>
      <li>The app will connect using the stored credentials</li>
    </ol>
    <div id="device-info" class="info"></div>
  </div>
  <div id="error-msg" class="hidden">
    <h2 class="error">Pairing Failed</h2>
    <p id="error-text" class="error"></p>
  </div>
  <div id="no-code" class="hidden">
    <h2>Tavolin EPOS</h2>
    <p>Local POS server is running on port {0}.</p>
    <p>To pair a tablet, enter the pairing code shown on the POS terminal in the EPOS app.</p>
  </div>
</div>
<script>
(function () {{
  var code = "{1}";
  var fallbackPort = "{0}";
  function show(id) {{
    ["loading", "success", "error-msg", "no-code"].forEach(function (section) {{
      document.getElementById(section).classList.toggle("hidden", section !== id);
    }});
  }}
  if (!code) {{
    show("no-code");
    return;
  }}
  var port = window.location.port || fallbackPort;
  var baseUrl = "http://" + window.location.hostname + ":" + port;
  fetch(baseUrl + "/api/auto-pair", {{
    method: "POST",
    headers: {{ "Content-Type": "application/json" }},
    body: JSON.stringify({{ code: code, device_name: "Tablet" }})
  }}).then(function (response) {{
    if (!response.ok) throw new Error("Invalid pairing code");
    return response.json();
  }}).then(function (answer) {{
    show("success");
    document.getElementById("server-url").textContent = baseUrl;
    document.getElementById("device-info").textContent = "Device ID: " + answer.device_id;
    try {{
      localStorage.setItem("local_pos_token", answer.token);
      localStorage.setItem("local_pos_device_id", answer.device_id);
      localStorage.setItem("local_pos_url", baseUrl);
    }} catch (ignored) {{}}
  }}).catch(function (error) {{
    show("error-msg");
    document.getElementById("error-text").textContent =
      (error && error.message) || "Connection failed";
  }});
}})();
</script>
</body>
</html>
)PAGE";

}  // namespace

// Filters rather than rejects, so a code with separators comes through: "12-34 56" becomes
// "123456". A text without digits gives an empty string, which the page treats as no code. No
// length is enforced.
std::string pairing_code_digits(std::string_view value) {
  std::string digits;
  // Comparing with the character range keeps the result independent of the locale and of the sign
  // of `char`; the bytes of a multi-byte character are dropped.
  for (const char c : value)
    if (c >= '0' && c <= '9') digits.push_back(c);
  return digits;
}

// Inserts `code` as it stands, without escaping, so callers must pass it through
// pairing_code_digits first. fmt checks the template when this runs, not at compile time: literal
// braces in its style and script must stay doubled, or formatting throws on a request.
std::string render_pairing_page(std::uint16_t port, std::string_view code) {
  return fmt::format(fmt::runtime(kTemplate), port, code);
}

boost::asio::awaitable<Response> pairing_page(std::shared_ptr<const AppState> state, Request request) {
  const auto values = query_values(request, "pair");
  // Only the last value counts, even when it holds no digits: for the values "12" and "x" the code
  // is empty and "12" is not tried. The emptiness check has to come first, as there is no back()
  // of an empty list.
  const std::string code = values.empty() ? std::string() : pairing_code_digits(values.back());
  Response answer;
  answer.status = 200;
  answer.set_header("content-type", "text/html; charset=utf-8");
  answer.body = render_pairing_page(state->port, code);
  co_return answer;
}

std::vector<RouteRow> pairing_page_routes() {
  return {{"GET", "/", RouteTier::open, bind_route(pairing_page)}};
}

}  // namespace tavolin::server
