<script>
(function () {
  var box = document.getElementById("live-on");
  var said = document.getElementById("live-said");
  var body = document.getElementById("dashboard");
  if (!box || !said || !body) return;
  var busy = false;
  function now() { return new Date().toLocaleTimeString(); }
  function pull() {
    if (busy || !box.checked || document.visibilityState !== "visible") return;
    busy = true;
    fetch("/dashboard/body", { cache: "no-store", credentials: "same-origin" })
      .then(function (r) {
        if (r.redirected || !r.ok) {
          box.checked = false;
          said.textContent = "not signed in any more - reload the page to sign in again";
          return;
        }
        return r.text().then(function (t) {
          body.innerHTML = t;
          said.textContent = "updated at " + now();
        });
      })
      .catch(function () { said.textContent = "could not reach the store at " + now() + " - trying again"; })
      .then(function () { busy = false; });
  }
  box.addEventListener("change", function () {
    if (box.checked) {
      said.textContent = "updating every ten seconds while this tab is in front";
      pull();
    } else {
      said.textContent = "paused - what is shown is from " + now();
    }
  });
  document.addEventListener("visibilitychange", function () {
    if (document.visibilityState === "visible") pull();
  });
  setInterval(pull, 10000);
})();
</script>
