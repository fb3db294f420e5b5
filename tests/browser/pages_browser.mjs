// Every page of the settings site in headless Chromium at 1,280 px and at 390 px, signed in,
// with accounts and computers whose long names make the tables wide: no page's document may be
// wider than its window (a wide table scrolls inside its own box instead). A screenshot of
// every page at both widths is left in the folder given, for a person to look at. Starts the
// real store on loopback with a fresh root; without Chromium, skipped (see harness.mjs).
//
// usage: node pages_browser.mjs <path of ostrel-store> <folder for the screenshots>

import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { drive, loadPlaywright, refusals, startStore } from "./harness.mjs";

const playwright = await loadPlaywright();
const store = process.argv[2];
const shots = process.argv[3];
if (!shots) {
  console.error("usage: node pages_browser.mjs <path of ostrel-store> <folder for the screenshots>");
  process.exit(2);
}
fs.rmSync(shots, { recursive: true, force: true });
fs.mkdirSync(shots, { recursive: true });

const PASSWORD = "a long password";
const ACCOUNTS = [
  { name: "accounts.payable.department@a-rather-long-company-name.example.org", quota: "1500",
    note: "The bookkeeping office on the second floor, with the scanner and the old tax archive" },
  { name: "the-family-photographs-and-home-videos-since-1998", quota: "lapsed", note: "" },
  { name: "Reception Desk", quota: "", note: "Front desk computers, backed up every night after closing time" },
];
const LABELS = [
  "the-reception-desk-workstation-in-the-north-building",
  "Marketing laptop (the one with the broken hinge)",
  "DESKTOP-7QX2M4P-LONGHOSTNAME-WORKGROUP",
];

const run = startStore(
  store,
  (dir) =>
    `[store]\nroot = "${dir}/data"\naccounts = "${dir}/accounts.json"\nlisten = "127.0.0.1:0"\n` +
    `name = "The Long-Named Backup Store of the Second Floor"\n\n` +
    `[tls]\nplain_http = true\n\n[admin]\nlisten = "127.0.0.1:0"\n`,
  (conf) => {
    for (const a of ACCOUNTS) {
      const args = ["--config", conf, "accounts", "add", a.name, "--password", PASSWORD];
      if (a.note) args.push("--note", a.note);
      if (a.quota) args.push("--quota", a.quota);
      const r = spawnSync(store, args, { encoding: "utf8" });
      if (r.status !== 0) throw new Error(`accounts add ${a.name}: ${r.stdout}${r.stderr}`);
    }
  },
);
const { dir, until } = run;

async function enroll(api, account, label) {
  const auth = Buffer.from(`${account}:${PASSWORD}`).toString("base64");
  const r = await fetch(api + "/v1/enroll", {
    method: "POST",
    headers: { authorization: "Basic " + auth, "content-type": "application/json", "x-ostrel-version": "1.0.20" },
    body: JSON.stringify({ label }),
  });
  const text = await r.text();
  if (!r.ok) throw new Error(`enrolling ${label} answered ${r.status}: ${text}`);
  return JSON.parse(text).device_id;
}

const WIDTHS = [
  { width: 1280, height: 900 },
  { width: 390, height: 844 },
];

// What sticks out past the window's right edge, for the message: the outermost such elements.
function overflowing() {
  const limit = document.documentElement.clientWidth;
  const out = [];
  for (const e of document.body.querySelectorAll("*")) {
    const r = e.getBoundingClientRect();
    if (r.width === 0 || r.right <= limit + 0.5) continue;
    if (out.some((o) => o.contains(e))) continue;
    // An element inside a box that scrolls sideways is that box's business.
    let p = e.parentElement;
    let scrolled = false;
    for (; p && p !== document.body; p = p.parentElement) {
      const s = getComputedStyle(p);
      if (s.overflowX === "auto" || s.overflowX === "scroll" || s.overflowX === "hidden") scrolled = true;
    }
    if (!scrolled) out.push(e);
  }
  return out.slice(0, 5).map((e) => {
    const cls = e.className && typeof e.className === "string" ? "." + e.className.split(" ").join(".") : "";
    return `<${e.tagName.toLowerCase()}${e.id ? "#" + e.id : ""}${cls}> to ${Math.round(e.getBoundingClientRect().right)} px`;
  });
}

const wide = [];
await drive(playwright, run, async (context) => {
  const base = await run.serving();
  const api = "http://" + run.said.match(/listening on (127\.0\.0\.1:\d+)/)[1];
  const code = fs.readFileSync(path.join(dir, "setup-code.txt"), "utf8").trim();
  const load = { waitUntil: "domcontentloaded" };
  const page = context.pages()[0] || (await context.newPage());

  // A network that drops outside traffic: the font's requests are never answered, and the page
  // still loads at once, in the system font.
  {
    const fonts = /fonts\.(googleapis|gstatic)\.com/;
    const held = [];
    await context.route(fonts, (r) => held.push(r));
    const started = Date.now();
    await page.goto(base + "/", { waitUntil: "load", timeout: 10000 });
    const took = Date.now() - started;
    if (took > 3000) throw new Error(`the page took ${took} ms to load with the web font held back`);
    await context.unroute(fonts);
    for (const r of held) await r.abort().catch(() => {});
  }
  // The web font is not to be had here; asking the network for it would only slow each page.
  await context.route(/fonts\.(googleapis|gstatic)\.com/, (r) => r.abort());

  // Looks at the page now shown at both widths, leaving a screenshot of each.
  async function look(slug, prepare) {
    for (const size of WIDTHS) {
      await page.setViewportSize(size);
      if (prepare) await prepare();
      const [doc, win] = await page.evaluate(() => [document.documentElement.scrollWidth,
                                                   document.documentElement.clientWidth]);
      await page.screenshot({ path: path.join(shots, `${slug}-${size.width}.png`), fullPage: true });
      if (doc > win) wide.push(`${slug} at ${size.width} px is ${doc} px wide: ${(await page.evaluate(overflowing)).join(", ")}`);
      // The top bar: each of its parts whole and inside the window, the theme's choice shown
      // uncut.
      const cut = await page.evaluate(() => {
        const out = [];
        for (const e of document.querySelectorAll(".top, .top *")) {
          const r = e.getBoundingClientRect();
          if (r.width <= 1 && r.height <= 1) continue;  // nothing, or there for screen readers alone
          if (r.right > window.innerWidth + 0.5 || r.left < -0.5) out.push(`${e.tagName.toLowerCase()} reaches ${Math.round(r.right)} px`);
          if (e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX !== "visible")
            out.push(`${e.tagName.toLowerCase()} cuts its content`);
        }
        const select = document.querySelector(".top select");
        if (select) {
          const probe = document.createElement("span");
          probe.style.cssText = "position:absolute;visibility:hidden;white-space:nowrap;font:" + getComputedStyle(select).font;
          probe.textContent = select.options[select.selectedIndex].text;
          document.body.appendChild(probe);
          const need = probe.getBoundingClientRect().width;
          probe.remove();
          if (select.clientWidth < need) out.push(`the theme's choice needs ${Math.round(need)} px and has ${select.clientWidth}`);
        }
        return out;
      });
      if (cut.length) wide.push(`${slug}'s top bar at ${size.width} px: ${cut.join(", ")}`);
      // The settings fit the window without scrolling sideways.
      if (slug === "settings") {
        const scrolling = await page.evaluate(() =>
          [...document.querySelectorAll('form[action="/save"] table')].filter((t) => t.scrollWidth > t.clientWidth + 1).length);
        if (scrolling) wide.push(`${scrolling} settings table(s) scroll sideways at ${size.width} px`);
      }
    }
  }
  async function visit(slug, where, prepare) {
    await page.goto(base + where, load);
    await look(slug, prepare);
  }

  await visit("setup", "/");
  await page.fill("#code", code);
  await page.fill("#user", "operator");
  await page.fill("#password", PASSWORD);
  await page.fill("#again", PASSWORD);
  await Promise.all([page.waitForURL(/\/settings/, load), page.click("button[type=submit]")]);

  // Every account has computers with long labels, and one of them is in a long-named group.
  const devices = [];
  for (const a of ACCOUNTS)
    for (const label of LABELS) devices.push(await until(`${a.name} to sign in`, () => enroll(api, a.name, label).catch(() => null), 15000));
  await page.goto(base + "/computers", load);
  await page.fill(`input[form="group-${devices[0]}"][name="group"]`, "Second floor, east wing, by the printers");
  await Promise.all([page.waitForURL(/\/computers\?ok=/, load), page.click(`button[form="group-${devices[0]}"]`)]);

  await visit("dashboard", "/");
  await visit("settings", "/settings");
  await visit("accounts", "/accounts");
  await look("accounts-with-computers", async () => {
    if (await page.locator("tr.computers-of[hidden]").count()) await page.evaluate(() => toggleAllComputers());
  });
  await look("accounts-add-dialog", async () => {
    if (!(await page.evaluate(() => document.getElementById("add").open)))
      await page.click("text=Add an account");
  });
  // The dialog is drawn above the page, so the page's width says nothing of it.
  for (const size of WIDTHS) {
    await page.setViewportSize(size);
    const right = await page.evaluate(() => document.getElementById("add").getBoundingClientRect().right);
    if (right > size.width) wide.push(`the add dialog at ${size.width} px reaches ${Math.round(right)} px`);
  }
  const link = await page.getAttribute('a[href^="/account?id="]', "href");
  await visit("account", link);
  await visit("computers", "/computers");
  await visit("updates", "/updates");
  await visit("maintenance", "/maintenance");
  await visit("move", "/maintenance/move");
  await visit("notifications", "/notifications");

  // A script that reached a page, and is not one of its own, is refused: inline, or as a handler.
  const before = refusals.length;
  const ran = await page.evaluate(async () => {
    window.strange = 0;
    const s = document.createElement("script");
    s.textContent = "window.strange = 1;";
    document.body.appendChild(s);
    const b = document.createElement("button");
    b.setAttribute("onclick", "window.strange = 2;");
    document.body.appendChild(b);
    b.click();
    await new Promise((r) => setTimeout(r, 200));
    return window.strange;
  });
  if (ran !== 0) throw new Error(`a script that is not the page's own ran (${ran})`);
  await until("the refusals to be said", () => refusals.length >= before + 2);
  refusals.splice(before);
  await Promise.all([page.waitForURL(/\/login$/, load), page.click("button.link")]);
  await look("login");

  if (wide.length) throw new Error("wider than the window:\n  " + wide.join("\n  ") + `\nscreenshots in ${shots}`);
  console.log(`every page fits 1280 px and 390 px; screenshots in ${shots}`);
});
