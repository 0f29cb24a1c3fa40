// Runs before the first paint: paints the saved theme and mode so that the page
// never flashes from the day look to the dark one. Classic script, no inline
// code: the page's content security policy allows only its own files.
(function () {
  try {
    var root = document.documentElement;
    var read = function (key) {
      try {
        return window.localStorage.getItem(key);
      } catch (e) {
        return null;
      }
    };
    var theme = String(read("brevanto.theme") || "").trim().toLowerCase() === "aerospace" ? "aerospace" : "day";
    root.setAttribute("data-theme", theme);
    root.style.colorScheme = theme === "day" ? "light" : "dark";
    // The main style sheet paints the same colour with priority once it has loaded.
    root.style.backgroundColor = theme === "aerospace" ? "#11141c" : "#eef0f4";
    var mode = read("brevanto.uiMode");
    if (mode === "simple" || mode === "pro") root.setAttribute("data-ui-mode", mode);
  } catch (e) {
    /* a failing boot leaves the defaults */
  }
})();
