// The Updates page in headless Chromium, as a new operator meets it: the releases folder with
// what was put in it by hand, a release's notes saved from its own row, and a removal that asks
// first. Starts the real store on loopback with a fresh root; without Chromium, skipped (see
// harness.mjs).
//
// usage: node updates_browser.mjs <path of ostrel-store>

import fs from "node:fs";
import path from "node:path";

import { drive, loadPlaywright, setUp, startStore } from "./harness.mjs";

const playwright = await loadPlaywright();
const run = startStore(
  process.argv[2],
  (dir) => {
    // The home is the folder the root is in: its releases folder holds two releases.
    fs.mkdirSync(path.join(dir, "releases"));
    fs.writeFileSync(path.join(dir, "releases", "ostrel-1.0.21.msi"), "a client package");
    fs.writeFileSync(path.join(dir, "releases", "ostrel-store-0.2.23-linux-x64.zip"), "a store package");
    return (
      `[store]\nroot = "${dir}/data"\naccounts = "${dir}/accounts.json"\nlisten = "127.0.0.1:0"\n\n` +
      `[tls]\nplain_http = true\n\n[admin]\nlisten = "127.0.0.1:0"\n\n[update]\nfeed = ""\n`
    );
  },
);
const { dir } = run;

function expect(ok, what) {
  if (!ok) throw new Error(what);
}

await drive(playwright, run, async (context) => {
  const { base, page, load } = await setUp(context, run);

  await page.goto(base + "/updates", load);
  const archive = await page.textContent("#feed + p");
  expect(archive.startsWith("This store never looks at the archive"), `the archive section says "${archive}"`);
  expect((await page.locator("form[action='/updates/feed']").count()) === 0, "a Check now button without a feed");
  const store = await page.textContent("#store + p");
  expect(store.includes("ostrel-store-0.2.23-linux-x64.zip is in the releases folder and this is 0.2.22") &&
           store.endsWith("the button is here when the store runs as the service from a settings file."),
         `the store section says "${store}"`);
  expect((await page.locator("table tr").count()) === 3, "the releases folder lists two releases");

  // The notes field of a row saves with that row's own file.
  await page.fill(`input[form="notes-ostrel-1.0.21.msi"]`, `for the "office"`);
  await Promise.all([page.waitForURL(/\/updates\?ok=/, load), page.click(`button[form="notes-ostrel-1.0.21.msi"]`)]);
  expect((await page.textContent("p.ok")) === "Noted, beside ostrel-1.0.21.msi.", `the note reads "${await page.textContent("p.ok")}"`);
  expect((await page.inputValue(`input[form="notes-ostrel-1.0.21.msi"]`)) === `for the "office"`, "the notes kept");
  expect((await page.inputValue(`input[form="notes-ostrel-store-0.2.23-linux-x64.zip"]`)) === "", "the other row's notes");

  // Removing asks first: dismissed, the file stays; accepted, it goes.
  const row = page.locator("tr", { hasText: "ostrel-1.0.21.msi" });
  page.once("dialog", (d) => d.dismiss());
  await row.locator("text=Remove").click();
  await page.waitForTimeout(300);
  expect(fs.existsSync(path.join(dir, "releases", "ostrel-1.0.21.msi")), "a dismissed removal removed the file");
  let asked = "";
  page.once("dialog", (d) => {
    asked = d.message();
    d.accept();
  });
  await Promise.all([page.waitForURL(/\/updates\?ok=/, load), row.locator("text=Remove").click()]);
  expect(asked.startsWith("Remove ostrel-1.0.21.msi from the releases folder?"), `the question was "${asked}"`);
  expect(!fs.existsSync(path.join(dir, "releases", "ostrel-1.0.21.msi")), "the file is still there");
  expect((await page.textContent("p.ok")).startsWith("Removed ostrel-1.0.21.msi from the releases folder."),
         "the removal's note");
  expect((await page.locator("table tr").count()) === 2, "the folder lists one release");
  console.log("the releases folder, a row's notes and the removal's question: as they should be");
});
