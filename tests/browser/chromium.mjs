// Debian's Chromium, headless, driven over its DevTools protocol on a pipe (fds 3 and 4), so
// that the browser tests need nothing beyond the chromium and nodejs packages. A page offers
// what the tests do as a user would: go to an address, fill a field, click (a real mouse
// click at the element's centre), tick a box, answer a dialog, and wait for the page that a
// click or a redirect brings.
//
// A selector is a CSS selector, or text(words, css) for the innermost element matching css
// (any, by default) whose text holds the words. Element lookups wait up to 10 s.

import { spawn } from "node:child_process";

export const chromiumPath = "/usr/bin/chromium";
const kWait = 10000;

export const text = (words, css = "*") => ({ css, text: words });
const describe = (sel) => (typeof sel === "string" ? sel : `${sel.css} with the text "${sel.text}"`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs in the page: the element a selector names, or null.
const FIND = `(css, words) => {
  const norm = (s) => (s || "").replace(/\\s+/g, " ").trim();
  let all = [...document.querySelectorAll(css)];
  if (words !== undefined) {
    all = all.filter((e) => norm(e.innerText ?? e.textContent).includes(words));
    all = all.filter((e) => !all.some((o) => o !== e && e.contains(o)));
  }
  return all[0] || null;
}`;

class Connection {
  constructor(child) {
    this.child = child;
    this.next = 1;
    this.pending = new Map();
    this.sessions = new Map();
    this.closed = null;
    let buf = "";
    child.stdio[4].setEncoding("utf8");
    child.stdio[4].on("data", (d) => {
      buf += d;
      for (let end = buf.indexOf("\0"); end >= 0; end = buf.indexOf("\0")) {
        const msg = JSON.parse(buf.slice(0, end));
        buf = buf.slice(end + 1);
        this.receive(msg);
      }
    });
    child.once("exit", (code, signal) => {
      this.closed = new Error(`chromium ended (${signal || code})`);
      for (const p of this.pending.values()) p.reject(this.closed);
      this.pending.clear();
    });
    child.stdio[3].on("error", () => {});
  }

  send(method, params = {}, sessionId = undefined) {
    if (this.closed) return Promise.reject(this.closed);
    const id = this.next++;
    this.child.stdio[3].write(JSON.stringify({ id, method, params, sessionId }) + "\0");
    return new Promise((resolve, reject) => this.pending.set(id, { resolve, reject, method }));
  }

  receive(msg) {
    if (msg.id !== undefined) {
      const p = this.pending.get(msg.id);
      if (!p) return;
      this.pending.delete(msg.id);
      if (msg.error) p.reject(new Error(`${p.method}: ${msg.error.message}`));
      else p.resolve(msg.result);
    } else if (msg.sessionId) {
      this.sessions.get(msg.sessionId)?.event(msg.method, msg.params);
    }
  }
}

class Dialog {
  constructor(page, params) {
    this.page = page;
    this.params = params;
    this.answered = false;
  }
  type() {
    return this.params.type;
  }
  message() {
    return this.params.message;
  }
  accept(promptText = this.params.defaultPrompt || "") {
    return this.answer({ accept: true, promptText });
  }
  dismiss() {
    return this.answer({ accept: false });
  }
  answer(how) {
    if (this.answered) return Promise.resolve();
    this.answered = true;
    return this.page.send("Page.handleJavaScriptDialog", how).catch(() => {});
  }
}

class Page {
  constructor(conn, sessionId) {
    this.conn = conn;
    this.sessionId = sessionId;
    this.listeners = [];
    this.documents = 0;  // new documents of the main frame so far
  }

  send(method, params) {
    return this.conn.send(method, params, this.sessionId);
  }

  event(method, params) {
    if (method === "Page.frameNavigated" && !params.frame.parentId) this.documents++;
    if (method === "Page.javascriptDialogOpening") {
      const d = new Dialog(this, params);
      const now = this.listeners;
      this.listeners = now.filter((l) => !l.once);
      for (const l of now) l.fn(d);
      if (now.length === 0) d.dismiss();
    }
  }

  // Listeners of "dialog", as in the tests: every one is called; none, and it is dismissed.
  on(what, fn) {
    this.listeners.push({ fn, once: false });
  }
  once(what, fn) {
    this.listeners.push({ fn, once: true });
  }

  async evaluate(source) {
    const r = await this.send("Runtime.evaluate", { expression: source, returnByValue: true, awaitPromise: true });
    if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description || r.exceptionDetails.text);
    return r.result.value;
  }

  // `body` is the source of a function of the element; waits for the element to be there.
  async withElement(sel, body) {
    const s = typeof sel === "string" ? { css: sel } : sel;
    const source = `(() => { const el = (${FIND})(${JSON.stringify(s.css)}, ${JSON.stringify(s.text)});
      return el ? { value: (${body})(el) } : null; })()`;
    const end = Date.now() + kWait;
    for (;;) {
      const found = await this.evaluate(source).catch(() => null);
      if (found) return found.value;
      if (Date.now() > end) throw new Error(`no ${describe(sel)} on ${await this.url()}`);
      await sleep(50);
    }
  }

  // Waits until a new document is in place since `documents`, its address matching `want`.
  async waitForDocument(documents, want, what) {
    const matches = (url) => (typeof want === "string" ? url === want : !want || want.test(url));
    const end = Date.now() + kWait;
    let url = "";
    for (;;) {
      if (this.documents > documents) {
        const state = await this.evaluate("[location.href, document.readyState]").catch(() => null);
        if (state) url = state[0];
        if (state && state[1] !== "loading" && matches(url)) return;
      }
      if (Date.now() > end) throw new Error(`gave up waiting for ${what} (at ${url || "the old page"})`);
      await sleep(50);
    }
  }

  async goto(url) {
    const before = this.documents;
    const r = await this.send("Page.navigate", { url });
    if (r.errorText) throw new Error(`going to ${url}: ${r.errorText}`);
    await this.waitForDocument(before, null, url);
  }

  // Call before what leads there (as Promise.all([page.waitForURL(...), page.click(...)])).
  waitForURL(want) {
    return this.waitForDocument(this.documents, want, `a page at ${want}`);
  }

  async url() {
    return (await this.evaluate("location.href").catch(() => "")) || "";
  }

  async click(sel) {
    const end = Date.now() + kWait;
    let at;
    for (;;) {
      at = await this.withElement(
        sel,
        `(el) => {
          el.scrollIntoView({ block: "center", inline: "center" });
          const r = el.getBoundingClientRect();
          const x = r.left + r.width / 2, y = r.top + r.height / 2;
          const hit = document.elementFromPoint(x, y);
          return { x, y, hit: r.width > 0 && r.height > 0 && !!hit && (hit === el || el.contains(hit)) };
        }`,
      );
      if (at.hit) break;
      if (Date.now() > end) throw new Error(`${describe(sel)} is hidden or covered`);
      await sleep(50);
    }
    const mouse = { x: at.x, y: at.y, button: "left", clickCount: 1 };
    await this.send("Input.dispatchMouseEvent", { type: "mouseMoved", x: at.x, y: at.y });
    await this.send("Input.dispatchMouseEvent", { type: "mousePressed", ...mouse });
    await this.send("Input.dispatchMouseEvent", { type: "mouseReleased", ...mouse });
  }

  // Replaces a field's text as typing would (focus, select all, the new text).
  async fill(sel, value) {
    await this.withElement(sel, "(el) => { el.focus(); el.select(); return true; }");
    if (value !== "") await this.send("Input.insertText", { text: value });
    else await this.withElement(sel, `(el) => { el.value = ""; el.dispatchEvent(new Event("input", { bubbles: true })); }`);
    const now = await this.inputValue(sel);
    if (now !== value) throw new Error(`${describe(sel)} holds ${JSON.stringify(now)} after filling it`);
  }

  async setChecked(sel, want) {
    if ((await this.isChecked(sel)) !== want) await this.click(sel);
    if ((await this.isChecked(sel)) !== want) throw new Error(`${describe(sel)} did not change on a click`);
  }
  check(sel) {
    return this.setChecked(sel, true);
  }
  uncheck(sel) {
    return this.setChecked(sel, false);
  }

  textContent(sel) {
    return this.withElement(sel, "(el) => el.textContent");
  }
  inputValue(sel) {
    return this.withElement(sel, "(el) => el.value");
  }
  isChecked(sel) {
    return this.withElement(sel, "(el) => el.checked");
  }
  isDisabled(sel) {
    return this.withElement(sel, "(el) => el.disabled");
  }
  isVisible(sel) {
    return this.withElement(sel, `(el) => { const r = el.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== "hidden"; }`);
  }
  // How many elements match, now.
  count(css) {
    return this.evaluate(`document.querySelectorAll(${JSON.stringify(css)}).length`);
  }
  content() {
    return this.evaluate("document.documentElement.outerHTML");
  }
  // For a check that something does not happen: there is no event to wait for.
  waitForTimeout(ms) {
    return sleep(ms);
  }
}

class Browser {
  constructor(child, conn) {
    this.child = child;
    this.conn = conn;
  }

  async newPage() {
    // A window of its own: a tab behind another would be hidden, and pages pause when hidden.
    const { targetId } = await this.conn.send("Target.createTarget", { url: "about:blank", newWindow: true });
    const { sessionId } = await this.conn.send("Target.attachToTarget", { targetId, flatten: true });
    const page = new Page(this.conn, sessionId);
    this.conn.sessions.set(sessionId, page);
    await page.send("Page.enable");
    return page;
  }

  // Asks the browser to close, and kills it after 10 s.
  async close() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const ended = new Promise((r) => this.child.once("exit", r));
    this.conn.send("Browser.close").catch(() => {});
    const timer = setTimeout(() => this.child.kill("SIGKILL"), 10000);
    await ended;
    clearTimeout(timer);
  }
}

// Starts Chromium headless with its profile in `profileDir`.
export async function launchChromium(profileDir) {
  const args = [
    "--headless", "--remote-debugging-pipe", `--user-data-dir=${profileDir}`, "--disable-gpu", "--disable-quic",
    "--no-first-run", "--no-default-browser-check", "--disable-background-networking", "--disable-component-update",
    "--disable-sync", "--disable-dev-shm-usage", "--window-size=1280,900", "--disable-renderer-backgrounding",
    "--disable-background-timer-throttling", "--disable-backgrounding-occluded-windows",
  ];
  // Chromium's sandbox refuses to run as root.
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  args.push("about:blank");
  const child = spawn(chromiumPath, args, { stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"] });
  let said = "";
  child.stderr.on("data", (d) => (said = (said + d).slice(-4000)));
  const conn = new Connection(child);
  try {
    await conn.send("Browser.getVersion");
  } catch (e) {
    throw new Error(`${e.message}; it said:\n${said}`);
  }
  return new Browser(child, conn);
}
