// What every browser test of the settings page shares: playwright-core and Chromium (without
// them exit 77, skipped, or 1 where CI is set, so that CI never passes by leaving a test out),
// the real store started on loopback over a fresh folder, waiting on what it says, the first
// setup, and the orderly end.

import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

export const SKIP = 77;
const chromiumPath = "/usr/bin/chromium";

export async function loadPlaywright() {
  let missing;
  try {
    const playwright = await import("playwright-core");
    if (fs.existsSync(chromiumPath)) return playwright;
    missing = chromiumPath;
  } catch (e) {
    missing = `playwright-core (${e.message})`;
  }
  const ci = Boolean(process.env.CI);
  console.log(`${missing} is not installed (scripts/setup installs it): ${ci ? "failed, as CI is set" : "skipped"}`);
  process.exit(ci ? 1 : SKIP);
}

// Starts the store over a fresh folder; `settings(dir)` gives the settings file's text, and
// `prepare(conf)`, when given, runs with the settings file's path before the store starts.
export function startStore(store, settings, prepare) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "ostrel-browser-"));
  const conf = path.join(dir, "ostrel-store.conf");
  fs.writeFileSync(path.join(dir, "accounts.json"), '{"credentials": []}\n');
  fs.writeFileSync(conf, settings(dir));
  try {
    if (prepare) prepare(conf);
  } catch (e) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw e;
  }
  const child = spawn(store, ["--config", conf], { stdio: ["ignore", "pipe", "pipe"] });
  const run = { dir, conf, child, said: "" };
  child.stdout.on("data", (d) => (run.said += d));
  child.stderr.on("data", (d) => (run.said += d));
  run.until = async (what, test, ms = 20000) => {
    const end = Date.now() + ms;
    for (;;) {
      const v = await test();
      if (v) return v;
      if (Date.now() > end) throw new Error(`gave up waiting for ${what}\n--- the store said:\n${run.said}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  // The settings page's address, once the store serves its clients too.
  run.serving = async () => {
    const base = await run.until("the settings page's address", () => {
      const m = run.said.match(/settings page on (http:\/\/127\.0\.0\.1:\d+)/);
      return m && m[1];
    });
    await run.until("the store to serve", () => /listening on 127\.0\.0\.1:\d+/.test(run.said));
    return base;
  };
  return run;
}

async function launch(playwright, dir) {
  const args = [
    "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync",
  ];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  return playwright.chromium.launchPersistentContext(path.join(dir, "profile"), {
    executablePath: chromiumPath,
    headless: true,
    args,
  });
}

// What the browser said against the page's content security policy, on every page of every
// test: a page's own script, style or web font refused is a failure of the test.
export const refusals = [];
function watchPolicy(page) {
  page.on("console", (m) => {
    if (/Content Security Policy/i.test(m.text())) refusals.push(`${page.url()}: ${m.text()}`);
  });
}

// Runs `body` with a fresh browser and ends in order whatever it does: the browser closed,
// the store stopped and its folder removed, and the process ended with 1 on a failure.
export async function drive(playwright, run, body) {
  let context;
  let failed = false;
  try {
    context = await launch(playwright, run.dir);
    context.pages().forEach(watchPolicy);
    context.on("page", watchPolicy);
    await body(context);
    if (refusals.length) throw new Error("the page policy refused:\n  " + refusals.join("\n  "));
  } catch (e) {
    failed = true;
    console.error(e.stack || String(e));
  } finally {
    await finish(context, run);
  }
  process.exit(failed ? 1 : 0);
}

// The first setup as a new operator does it once the store serves: the setup code the store
// wrote, the operator "operator" with the password "a long password", and the settings page
// that follows. Answers the site's address, the browser's page and the loading option.
export const OPERATOR = { user: "operator", password: "a long password" };
export async function setUp(context, run) {
  const base = await run.serving();
  const code = fs.readFileSync(path.join(run.dir, "setup-code.txt"), "utf8").trim();
  const load = { waitUntil: "domcontentloaded" };
  const page = context.pages()[0] || (await context.newPage());
  await page.goto(base + "/", load);
  await page.fill("#code", code);
  await page.fill("#user", OPERATOR.user);
  await page.fill("#password", OPERATOR.password);
  await page.fill("#again", OPERATOR.password);
  await Promise.all([page.waitForURL(/\/settings\?saved=1&restart=0$/, load), page.click("button[type=submit]")]);
  return { base, page, load };
}

// Closes the browser, stops the store (killing it after 20 s) and removes the folder.
async function finish(context, run) {
  if (context) await context.close().catch(() => {});
  run.child.kill("SIGTERM");
  const ended = await Promise.race([
    new Promise((r) => run.child.once("exit", () => r(true))),
    new Promise((r) => setTimeout(() => r(false), 20000)),
  ]);
  if (!ended) run.child.kill("SIGKILL");
  fs.rmSync(run.dir, { recursive: true, force: true });
}
