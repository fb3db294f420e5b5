// The Accounts and Computers pages in headless Chromium: a name that looks like markup shows
// as text, the sign-out confirmation and the remove prompt (the computer's exact label) guard
// their forms, and a row's controls post that row's computer. Starts the real store on
// loopback with a fresh root; without Chromium, skipped (see harness.mjs).
//
// usage: node accounts_browser.mjs <path of ostrel-store>

import { drive, loadPlaywright, setUp, startStore } from "./harness.mjs";

const playwright = await loadPlaywright();
const run = startStore(
  process.argv[2],
  (dir) =>
    `[store]\nroot = "${dir}/data"\naccounts = "${dir}/accounts.json"\nlisten = "127.0.0.1:0"\n\n` +
    `[tls]\nplain_http = true\n\n[admin]\nlisten = "127.0.0.1:0"\n`,
);
const { until } = run;

function expect(ok, what) {
  if (!ok) throw new Error(what);
}

const EVIL = "<img src=x onerror=alert(1)>@x.org";
const LABEL = `lap'top "1"`;

async function enroll(api, label) {
  const auth = Buffer.from(`${EVIL}:a long password`).toString("base64");
  const r = await fetch(api + "/v1/enroll", {
    method: "POST",
    headers: { authorization: "Basic " + auth, "content-type": "application/json", "x-ostrel-version": "1.0.20" },
    body: JSON.stringify({ label }),
  });
  // 401: the store has not read the file again yet; 429: its refusals of the tries before
  // made this address wait a moment.
  if (r.status === 401 || r.status === 429) return null;
  const text = await r.text();
  expect(r.ok, `enrolling ${label} answered ${r.status}: ${text}`);
  return JSON.parse(text).device_id;
}

await drive(playwright, run, async (context) => {
  const { base, page, load } = await setUp(context, run);
  const api = "http://" + run.said.match(/listening on (127\.0\.0\.1:\d+)/)[1];
  // Any alert would be the markup of a name running: none may appear.
  let alerted = false;
  page.on("dialog", (d) => {
    if (d.type() === "alert") {
      alerted = true;
      d.dismiss();
    }
  });

  // Adding an account from the dialog; its name shows as text.
  await page.goto(base + "/accounts", load);
  await page.click("text=Add an account");
  await page.fill("#add-name", EVIL);
  await page.fill("#add-password", "a long password");
  await page.fill("#add-again", "a long password");
  await Promise.all([page.waitForURL(/\/accounts\?ok=/, load), page.click("text=Add the account")]);
  expect((await page.textContent("p.good")) === `Added ${EVIL}.`, `the note reads "${await page.textContent("p.good")}"`);
  expect((await page.locator("img").count()) === 0, "an img element was made from a name");

  // A refused add opens the dialog again with what was typed and why, the passwords empty;
  // the next load of the page starts afresh.
  await page.click("text=Add an account");
  await page.fill("#add-name", "carol@example.org");
  await page.fill("#add-password", "a long password");
  await page.fill("#add-again", "another password");
  await page.fill("#add-quota", "5");
  await page.fill("#add-note", "the kitchen's computer");
  await Promise.all([page.waitForURL(/\/accounts\?error=/, load), page.click("text=Add the account")]);
  expect(await page.evaluate(() => document.getElementById("add").open), "the dialog stayed shut after a refusal");
  const kept = await page.evaluate(() =>
    ["add-name", "add-quota", "add-note", "add-password", "add-again"].map((id) => document.getElementById(id).value));
  expect(JSON.stringify(kept) === JSON.stringify(["carol@example.org", "5", "the kitchen's computer", "", ""]),
         `the dialog came back with ${JSON.stringify(kept)}`);
  expect((await page.textContent("#add p.warn")) === "Not done: The two passwords differ.",
         `the dialog says "${await page.textContent("#add p.warn")}"`);
  await page.reload(load);
  expect(!(await page.evaluate(() => document.getElementById("add").open)), "the dialog opened again on a reload");
  expect((await page.inputValue("#add-name")) === "", "a reload kept the typed name");

  // Two computers sign in (the store reads the file again within five seconds).
  const laptop = await until("the account to be taken up", () => enroll(api, LABEL), 30000);
  const desk = await enroll(api, "desk");

  // The desk's own Save posts the desk, not the laptop.
  await page.goto(base + "/computers", load);
  await page.fill(`input[form="group-${desk}"][name="group"]`, "Office");
  await Promise.all([page.waitForURL(/\/computers\?ok=/, load), page.click(`button[form="group-${desk}"]`)]);
  expect((await page.textContent("p.ok")) === "desk is in the group Office.", `the note reads "${await page.textContent("p.ok")}"`);

  // Signing out asks first: dismissed, nothing happens; accepted, the laptop is signed out.
  await page.goto(base + "/accounts", load);
  await page.click("text=Show or hide every account's computers");
  page.once("dialog", (d) => d.dismiss());
  await page.click(`button[form="revoke-${laptop}"]`);
  await page.waitForTimeout(300);
  expect(page.url() === base + "/accounts", `a dismissed sign-out went to ${page.url()}`);
  page.once("dialog", (d) => d.accept());
  await Promise.all([page.waitForURL(/\/accounts\?ok=/, load), page.click(`button[form="revoke-${laptop}"]`)]);
  expect((await page.textContent("p.good")).startsWith(`${LABEL} is signed out.`), "the sign-out's note");

  // Removing asks for the exact label: a near miss does nothing, the label goes ahead.
  await page.click("text=Show or hide every account's computers");
  const before = page.url();
  page.once("dialog", (d) => d.accept(`lap'top "1" `));
  await page.click(`button[form="remove-computer-${laptop}"]`);
  await page.waitForTimeout(300);
  expect(page.url() === before && (await page.textContent("p.good")).includes("is signed out"),
         `a wrong name went to ${page.url()}`);
  page.once("dialog", (d) => d.accept(LABEL));
  await Promise.all([page.waitForURL(/\/accounts\?ok=/, load), page.click(`button[form="remove-computer-${laptop}"]`)]);
  expect((await page.textContent("p.good")).startsWith(`Removed ${LABEL} and 0 archives`), "the removal's note");

  for (const p of ["/accounts", "/computers"]) {
    await page.goto(base + p, load);
    expect((await page.locator("img").count()) === 0, `an img element on ${p}`);
  }
  expect(!alerted, "a name's markup ran");
  console.log("escaped names, the sign-out confirmation, the removal prompt and the row controls: as they should be");
});
