// The settings page's day boxes and the Notifications page's wording editor in headless
// Chromium: what the browser posts is what the page showed, and what lands in the files.
// Starts the real store on loopback with a fresh root and settings file; without Chromium,
// skipped (see harness.mjs).
//
// usage: node settings_browser.mjs <path of ostrel-store>

import fs from "node:fs";
import path from "node:path";

import { drive, loadPlaywright, setUp, startStore } from "./harness.mjs";

const playwright = await loadPlaywright();
const run = startStore(
  process.argv[2],
  (dir) =>
    `# kept by hand\n[store]\nroot = "${dir}/data"  # the data\naccounts = "${dir}/accounts.json"\n` +
    `listen = "127.0.0.1:0"\n\n[tls]\nplain_http = true\n\n[admin]\nlisten = "127.0.0.1:0"\n`,
);
const { dir, conf } = run;

function check(ok, what) {
  if (!ok) throw new Error(what);
}

await drive(playwright, run, async (context) => {
  // The default wording is written once the store serves.
  const { base, page, load } = await setUp(context, run);

  // The day boxes: with no days in the file Monday alone is shown ticked; Monday off, Wednesday
  // and Saturday on, saved, come back as the file's days and as the boxes ticked.
  const box = (d) => `input[name="summarize.days.${d}"]`;
  check(await page.isChecked(box("mon")), "Monday is not shown ticked for a file without days");
  await page.uncheck(box("mon"));
  await page.check(box("wed"));
  await page.check(box("sat"));
  await Promise.all([page.waitForURL(/\/settings\?saved=1&restart=1$/, load), page.click("text=Save to the file")]);
  const text = fs.readFileSync(conf, "utf8");
  check(/\ndays = "wed, sat"\n/.test(text), `the file holds:\n${text}`);
  check(text.includes(`root = "${dir}/data"  # the data\n`), `the root's line changed:\n${text}`);
  for (const d of ["sun", "mon", "tue", "wed", "thu", "fri", "sat"])
    check((await page.isChecked(box(d))) === (d === "wed" || d === "sat"), `the ${d} box after the save`);
  check(!(await page.content()).includes("password_phc"), "the page names the password hash");

  // The wording editor: the text typed goes into the file with LF line ends, and back again.
  const file = path.join(dir, "mail", "welcome.txt");
  const builtIn = fs.readFileSync(file, "utf8");
  await page.goto(base + "/notifications", load);
  const form = 'details:has(input[name="which"][value="welcome"])';
  await page.click(`${form} summary`);
  await page.fill(`${form} textarea`, "Subject: Welcome to {store}\n\nHello {account}.\nSee you.");
  await Promise.all([page.waitForURL(/wording=welcome#wording$/, load), page.click(`${form} button:text("Save")`)]);
  check(fs.readFileSync(file, "utf8") === "Subject: Welcome to {store}\n\nHello {account}.\nSee you.\n",
    `the welcome wording holds:\n${fs.readFileSync(file, "utf8")}`);
  check(await page.isVisible(`${form} textarea`), "the welcome editor is not open after its save");
  check((await page.inputValue(`${form} textarea`)).startsWith("Subject: Welcome to {store}"), "the editor text");
  await Promise.all([
    page.waitForURL(/wording=welcome#wording$/, load),
    page.click(`${form} button:text("Back to the store's own wording")`),
  ]);
  check(fs.readFileSync(file, "utf8") === builtIn, "the reset did not put the store's own wording back");
  check(await page.isDisabled(`${form} button:text("Back to the store's own wording")`), "the reset stays enabled");
  console.log("the day boxes and the wording editor post what the page shows");
});
