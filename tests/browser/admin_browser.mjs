// The settings page in headless Chromium: first-run setup, the dashboard's live update pausing
// and resuming, signing out in a second tab, and signing in again. Starts the real store on
// loopback with a fresh root and settings file; without Chromium, skipped (see harness.mjs).
//
// usage: node admin_browser.mjs <path of ostrel-store>

import fs from "node:fs";
import path from "node:path";

import { drive, loadPlaywright, startStore } from "./harness.mjs";

const playwright = await loadPlaywright();
const run = startStore(
  process.argv[2],
  (dir) =>
    `[store]\nroot = "${dir}/data"\naccounts = "${dir}/accounts.json"\nlisten = "127.0.0.1:0"\n\n` +
    `[tls]\nplain_http = true\n\n[admin]\nlisten = "127.0.0.1:0"\n`,
);
const { dir, until } = run;

await drive(playwright, run, async (context) => {
  // The serving store is attached once the client listener is up.
  const base = await run.serving();
  const code = fs.readFileSync(path.join(dir, "setup-code.txt"), "utf8").trim();

  const load = { waitUntil: "domcontentloaded" };
  const page = context.pages()[0] || (await context.newPage());

  // Setup.
  await page.goto(base + "/", load);
  if (!page.url().endsWith("/setup")) throw new Error(`a first visit went to ${page.url()}`);
  await page.fill("#code", code.toLowerCase().replace("-", " "));
  await page.fill("#user", "operator");
  await page.fill("#password", "a long password");
  await page.fill("#again", "a long password");
  await Promise.all([page.waitForURL(/\/settings\?saved=1&restart=0$/, load), page.click("button[type=submit]")]);

  // The dashboard keeps itself current, pauses and resumes.
  await page.goto(base + "/", load);
  const liveSaid = () => page.textContent("#live-said");
  if (!(await page.isChecked("#live-on"))) throw new Error("the live box starts unticked");
  await until("a pull", async () => (await liveSaid()).startsWith("updated at "), 15000);
  await page.uncheck("#live-on");
  const paused = await liveSaid();
  if (!paused.startsWith("paused - what is shown is from ")) throw new Error(`unticked, it says "${paused}"`);
  await page.check("#live-on");
  await until("a pull on ticking", async () => (await liveSaid()).startsWith("updated at "), 5000);

  // Signed out in a second tab: the first one's next pull stops and says so.
  const second = await context.newPage();
  await second.goto(base + "/", load);
  await Promise.all([second.waitForURL(/\/login$/, load), second.click("button.link")]);
  await until(
    "the first tab to notice",
    async () => (await liveSaid()) === "not signed in any more - reload the page to sign in again",
    15000,
  );
  if (await page.isChecked("#live-on")) throw new Error("the live box stayed ticked after signing out");

  // Sign in again.
  await second.fill("#user", " OPERATOR ");
  await second.fill("#password", "a long password");
  await Promise.all([second.waitForURL(base + "/", load), second.click("button[type=submit]")]);
  const who = await second.textContent(".who b");
  if (who !== "operator") throw new Error(`signed in as "${who}"`);
  console.log("setup, live update, sign-out in a second tab and sign-in: as they should be");
});
