// The move page in headless Chromium, tried as a new user would: from Maintenance to the move
// page, a place tested (the share fields open by themselves for a \\server\share path), the
// start asked for and confirmed, the store stopping at the end of the move; started again, it
// serves from the new place, the page tells how the move went and removes the old copy.
// Starts the real store on loopback with a fresh root; without Chromium, skipped (see
// harness.mjs).
//
// usage: node move_browser.mjs <path of ostrel-store>

import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { drive, loadPlaywright, OPERATOR, setUp, startStore } from "./harness.mjs";

const playwright = await loadPlaywright();
const run = startStore(
  process.argv[2],
  (dir) =>
    `[store]\nroot = "${dir}/data"\naccounts = "${dir}/accounts.json"\nlisten = "127.0.0.1:0"\n\n` +
    `[tls]\nplain_http = true\n\n[admin]\nlisten = "127.0.0.1:0"\n`,
);
const { dir, until } = run;

function expect(ok, what) {
  if (!ok) throw new Error(what);
}

await drive(playwright, run, async (context) => {
  let { base, page, load } = await setUp(context, run);

  // From Maintenance to the move page.
  await page.goto(base + "/maintenance", load);
  await Promise.all([page.waitForURL(/\/maintenance\/move$/, load), page.click("text=Move it to another disk or a share")]);
  // The machine mounts a share here: no share sign-in fields, and mount points as the example.
  expect((await page.locator("#share-sign-in").count()) === 0, "share sign-in fields on a system that mounts shares");
  expect(
    (await page.getAttribute("input[name=target]", "placeholder")).includes("/mnt/nas/ostrel"),
    "the place's example names no mount point",
  );

  // A place with a problem says so and offers no start.
  const newRoot = path.join(dir, "new");
  await page.fill("input[name=target]", "data/new");
  await Promise.all([page.waitForURL(/#test$/, load), page.click("text=Test this place")]);
  expect((await page.textContent("li.warn")).startsWith("data/new is not a whole path."), "the relative path's problem");
  expect((await page.locator("text=Move the data there").count()) === 0, "a start offered after a problem");

  // A good place, typed with quotes and blanks around it as pasted.
  await page.fill("input[name=target]", `  "${newRoot}" `);
  await Promise.all([page.waitForURL(/#test$/, load), page.click("text=Test this place")]);
  expect((await page.locator("li.warn").count()) === 0, `the test found problems: ${await page.textContent("ul")}`);
  expect((await page.inputValue("input[name=target]")) === newRoot, "the tested place is offered again");
  const found = await page.textContent("ul");
  expect(found.includes("There is room:"), `the findings: ${found}`);

  // The start asks first: dismissed, nothing moves; accepted, the move runs and the store stops.
  page.once("dialog", (d) => d.dismiss());
  await page.click("text=Move the data there");
  await page.waitForTimeout(300);
  expect(!fs.existsSync(newRoot), "a dismissed start moved the data");
  page.once("dialog", (d) => d.accept());
  await page.click("text=Move the data there");
  const status = await until("the store to stop after the move", () =>
    run.child.exitCode !== null ? { code: run.child.exitCode } : null, 60000);
  expect(status.code === 3, `the store ended with ${status.code}`);
  const conf = fs.readFileSync(run.conf, "utf8");
  expect(conf.includes(`root = "${newRoot}"`), `the settings file after the move:\n${conf}`);

  // Started again, from the new place.
  run.said = "";
  const again = spawn(process.argv[2], ["--config", run.conf], { stdio: ["ignore", "pipe", "pipe"] });
  run.child = again;
  again.stdout.on("data", (d) => (run.said += d));
  again.stderr.on("data", (d) => (run.said += d));
  base = await run.serving();
  await page.goto(base + "/login", load);
  await page.fill("#user", OPERATOR.user);
  await page.fill("#password", OPERATOR.password);
  await Promise.all([page.waitForURL((u) => !u.pathname.startsWith("/login"), load), page.click("button[type=submit]")]);
  await page.goto(base + "/maintenance/move", load);
  const last = await page.textContent("p.good");
  expect(last.includes(`The store's data was moved from ${path.join(dir, "data")} to ${newRoot}`), `the last move: ${last}`);
  expect((await page.locator("input[name=target]").count()) === 0, "a new move offered while the old copy is there");
  page.once("dialog", (d) => d.accept());
  await Promise.all([page.waitForURL(/\/maintenance\/move$/, load), page.click("text=Remove the old copy")]);
  await until("the old copy to go", () => !fs.existsSync(path.join(dir, "data")), 20000);
  await page.goto(base + "/maintenance/move", load);
  expect((await page.locator("input[name=target]").count()) === 1, "no new move offered once the old copy is gone");
  expect((await page.textContent("p.good")).endsWith("The old copy has since been removed."), "the last move's line");
  console.log("the move page, tried as a new user would: tested, started, switched, and the old copy removed");
});
