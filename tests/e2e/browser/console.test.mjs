// Drives the administration console in headless Chromium as an administrator
// would: adds an account, watches it sign in over SFTP in the audit log,
// enrols a second factor, meets the challenge, passes it and turns the
// second factor off again. A full-page screenshot is taken at every step.
//
// The program is started by the caller (tests/e2e/test_browser.py), which
// passes:
//   LANTERNWICK_CONSOLE_URL      https://127.0.0.1:PORT
//   LANTERNWICK_ADMIN_USER       the administrator's name
//   LANTERNWICK_ADMIN_PASSWORD   the administrator's password
//   LANTERNWICK_SFTP_PORT        the SFTP port on 127.0.0.1
//   LANTERNWICK_SHOTS            folder for screenshots (optional)
//   CHROMIUM                     the browser (optional, default: chromium on PATH)
// Exits 0 when every step held, 1 otherwise.

import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { createHmac } from "node:crypto";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";

const consoleURL = need("LANTERNWICK_CONSOLE_URL").replace(/\/$/, "");
const adminUser = need("LANTERNWICK_ADMIN_USER");
const adminPassword = need("LANTERNWICK_ADMIN_PASSWORD");
const sftpPort = need("LANTERNWICK_SFTP_PORT");
const shots = process.env.LANTERNWICK_SHOTS || "/tmp/lanternwick-browser-shots";
const browserPath = process.env.CHROMIUM || execFileSync("which", ["chromium"], { encoding: "utf8" }).trim();

function need(name) {
  const v = process.env[name];
  if (!v) {
    console.error(`${name} is not set`);
    process.exit(2);
  }
  return v;
}

// ---- RFC 6238 TOTP: HMAC-SHA-1, 6 digits, 30-second steps ----

function base32Decode(text) {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = 0;
  let value = 0;
  const out = [];
  for (const ch of text.replace(/=+$/, "").toUpperCase()) {
    const i = alphabet.indexOf(ch);
    if (i < 0) throw new Error(`not base32: ${text}`);
    value = ((value << 5) | i) & 0xffff;
    bits += 5;
    if (bits >= 8) {
      out.push((value >>> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return Buffer.from(out);
}

function totp(secret, ms = Date.now()) {
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(ms / 30000)));
  const mac = createHmac("sha1", base32Decode(secret)).update(counter).digest();
  const offset = mac[mac.length - 1] & 0x0f;
  return String((mac.readUInt32BE(offset) & 0x7fffffff) % 1e6).padStart(6, "0");
}

// The RFC's own vector (ASCII key "12345678901234567890", T = 59 s).
assert.equal(totp("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", 59000), "287082");

// ---- steps ----

mkdirSync(shots, { recursive: true });
let shotNo = 0;
async function shot(page, name) {
  shotNo += 1;
  const file = join(shots, `${String(shotNo).padStart(2, "0")}-${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  console.log(`screenshot ${file}`);
}

function step(text) {
  console.log(`step: ${text}`);
}

// The rows of a table, each as its cells' text, trimmed.
async function tableRows(page, section) {
  return page.locator(`section:has(h2:text-is("${section}")) tbody tr`).evaluateAll((rows) =>
    rows.map((r) => [...r.querySelectorAll("td")].map((td) => td.innerText.replace(/\s+/g, " ").trim())));
}

const problems = [];
let currentPage = null; // for a screenshot of a failed step

async function run(browser) {
  const origin = new URL(consoleURL).origin;
  const context = await browser.newContext({
    ignoreHTTPSErrors: true, // the console's own self-signed certificate
    httpCredentials: { username: adminUser, password: adminPassword, origin },
    viewport: { width: 1280, height: 900 },
  });
  context.setDefaultTimeout(15000);
  // Nothing but the console itself is reached.
  await context.route("**/*", (route) =>
    new URL(route.request().url()).origin === origin ? route.continue() : route.abort());
  const page = await context.newPage();
  currentPage = page;
  // Errors in the page, such as content the page's policy blocked; the
  // challenge page's own 401 status is expected.
  page.on("console", (m) => {
    if (m.type() === "error" && !/status of 401/.test(m.text())) problems.push(`console: ${m.text()}`);
  });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));

  step("open the console");
  let resp = await page.goto(`${consoleURL}/`);
  assert.equal(resp.status(), 200);
  assert.equal(await page.title(), "Lanternwick Admin");
  assert.equal(resp.headers()["content-security-policy"],
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:");
  await page.getByText("No SFTP users yet.").waitFor();
  await shot(page, "console");

  step("add a user through the form");
  const user = "browser-user";
  const userPassword = "pw-browser-1";
  await page.getByLabel("Username").fill(user);
  await page.getByLabel("Password (leave blank only when updating)").fill(userPassword);
  await page.getByLabel("Private root folder").fill("customers/browser");
  await page.getByLabel("Total storage quota (MB, 0 uses global default)").fill("250");
  await page.getByRole("button", { name: "Save user" }).click();
  await page.locator("td", { hasText: "customers/browser" }).waitFor();
  assert.equal(page.url(), `${consoleURL}/`);
  assert.deepEqual((await tableRows(page, "Users")).map((r) => r.slice(0, 5)),
    [[user, "customers/browser", "Default/file 250 MB total", "Read/write", "Enabled"]]);

  step("the new account signs in over SFTP and the audit log shows it");
  const sftp = spawnSync("sshpass", ["-p", userPassword, "sftp", "-F", "/dev/null",
    "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
    "-o", "BatchMode=no", "-o", "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no",
    "-P", sftpPort, "-b", "-", `${user}@127.0.0.1`], { input: "mkdir reports\n", encoding: "utf8", timeout: 30000 });
  assert.equal(sftp.status, 0, sftp.stderr);
  await page.goto(`${consoleURL}/`);
  const [mkdir, login] = await tableRows(page, "Audit log");
  assert.deepEqual([login[1], login[2], login[3], login[5]], [user, "login", "", "accepted"]);
  assert.match(login[0], /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);
  assert.match(login[4], /^127\.0\.0\.1:\d+$/);
  assert.deepEqual([mkdir[1], mkdir[2], mkdir[4], mkdir[5]], [user, "Mkdir", login[4], "ok"]);
  assert.match(mkdir[3], /(^|\/)reports$/);
  await shot(page, "user-added");

  step("start MFA setup");
  await page.getByRole("button", { name: "Start MFA setup" }).click();
  await page.getByText("Add a manual account in your authenticator app using this secret:").waitFor();
  const secret = (await page.locator("code").filter({ hasText: /^[A-Z2-7]{32}$/ }).innerText()).trim();
  const qr = page.getByAltText("Lanternwick MFA QR code");
  // The data: image is allowed by the page's policy, so it has loaded.
  assert.deepEqual(await qr.evaluate((img) => [img.complete, img.naturalWidth, img.naturalHeight]), [true, 256, 256]);
  await shot(page, "mfa-setup");

  step("confirm with a computed code");
  await page.getByLabel("Enter the 6-digit code to confirm setup").fill(totp(secret));
  await page.getByRole("button", { name: "Enable MFA" }).click();
  const notice = page.getByRole("status").filter({ hasText: "Save these recovery codes now. They will not be shown again." });
  const codes = (await notice.locator("pre").innerText()).split("\n").map((s) => s.trim()).filter(Boolean);
  assert.equal(codes.length, 10, codes.join(","));
  for (const c of codes) assert.match(c, /^[A-Z0-9_-]{6}-[A-Z0-9_-]{6}$/);
  await page.getByText("Authenticator MFA is enabled.").waitFor();
  await shot(page, "recovery-codes");

  step("the next load meets the challenge page");
  resp = await page.goto(`${consoleURL}/`);
  assert.equal(resp.status(), 401);
  assert.equal(await page.title(), "Lanternwick MFA");
  await page.getByText("Enter the 6-digit code from your authenticator app or one unused recovery code.").waitFor();
  await shot(page, "mfa-challenge");

  const codeField = page.getByRole("textbox", { name: "Authentication or recovery code" });
  const wrong = totp(secret) === "000000" ? "111111" : "000000";
  await codeField.fill(wrong);
  await page.getByRole("button", { name: "Verify and continue" }).click();
  await page.getByText("Invalid authentication or recovery code.").waitFor();
  await shot(page, "mfa-challenge-refused");

  step("pass the challenge with a fresh code");
  await codeField.fill(totp(secret));
  await page.getByRole("button", { name: "Verify and continue" }).click();
  await page.getByText("Authenticator MFA is enabled.").waitFor();
  assert.equal(page.url(), `${consoleURL}/`);
  assert.equal(await page.title(), "Lanternwick Admin");
  const cookies = await page.context().cookies(consoleURL);
  const session = cookies.find((c) => c.name === "lanternwick_admin_mfa");
  assert.ok(session && session.httpOnly && session.secure && session.sameSite === "Strict", JSON.stringify(cookies));
  const mfaRows = (await tableRows(page, "Audit log")).slice(0, 3).map((r) => [r[1], r[2], r[5]]);
  assert.deepEqual(mfaRows, [
    [adminUser, "admin MFA", "accepted"],
    [adminUser, "admin MFA", "denied"],
    [adminUser, "admin MFA enabled", "accepted"],
  ]);
  await shot(page, "mfa-passed");

  step("disable MFA with a code");
  await page.getByPlaceholder("Authentication or recovery code").fill(totp(secret));
  await page.getByRole("button", { name: "Disable MFA" }).click();
  await page.getByRole("button", { name: "Start MFA setup" }).waitFor();
  assert.equal(page.url(), `${consoleURL}/`);
  assert.deepEqual((await tableRows(page, "Audit log"))[0].slice(1, 3), [adminUser, "admin MFA disabled"]);
  await shot(page, "mfa-disabled");

  step("a phone-wide screen");
  await page.setViewportSize({ width: 390, height: 844 });
  await page.goto(`${consoleURL}/`);
  // The page itself never scrolls sideways; wide tables scroll in their box.
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(overflow <= 390, `page is ${overflow} px wide on a 390 px screen`);
  await shot(page, "phone");

  step("delete the user");
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.getByRole("button", { name: "Delete" }).click();
  await page.getByText("No SFTP users yet.").waitFor();
  assert.equal(page.url(), `${consoleURL}/`);
  await shot(page, "user-deleted");

  assert.deepEqual(problems, []);
  await context.close();
}

const browser = await chromium.launch({
  executablePath: browserPath,
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
const guard = setTimeout(() => {
  console.error("browser test timed out");
  process.exit(1);
}, 90000);
let status = 0;
try {
  await run(browser);
  console.log("browser test passed");
} catch (e) {
  console.error(e);
  if (problems.length) console.error(problems.join("\n"));
  if (currentPage) await shot(currentPage, "failure").catch(() => {});
  status = 1;
} finally {
  clearTimeout(guard);
  await browser.close();
}
process.exit(status);
