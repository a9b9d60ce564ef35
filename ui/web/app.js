// The till's interface bundle. This build carries a start screen only: the
// logo and the product name, shown once the loader page has run this script.
const logoUrl = "./assets/tavolin-logo-CMqEFhPi.png";

function showStartScreen(root) {
  root.textContent = "";
  const logo = document.createElement("img");
  logo.src = logoUrl;
  logo.alt = "Tavolin EPOS";
  logo.width = 320;
  logo.height = 161;
  const caption = document.createElement("p");
  caption.textContent = "Tavolin EPOS";
  root.append(logo, caption);
}

showStartScreen(document.getElementById("app"));

// In the till's window the shell's bridge object is there: the page takes the
// keyboard and then names the address tablets pair with (or why there is
// none) in its title.
const native = window.__TAVOLIN__;
if (native) {
  native
    .invoke("focus_webview")
    .then(() => native.invoke("get_local_server_url"))
    .then(
      (url) => { document.title = `Tavolin EPOS · ${url}`; },
      (reason) => { document.title = `Tavolin EPOS · ${reason}`; },
    );
}
