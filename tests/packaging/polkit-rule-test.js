// The polkit rule as polkit runs it: each case asks the rule about one
// action for one user; only the service's user may power off, and nothing
// else is granted.
//   node polkit-rule-test.js 60-norbeck.polkit.rules
"use strict";
const fs = require("fs");

const YES = "yes";
const polkit = {
  Result: { YES, NO: "no", AUTH_ADMIN: "auth_admin", NOT_HANDLED: null },
  rules: [],
  addRule(rule) { this.rules.push(rule); },
  log() {},
};
new Function("polkit", fs.readFileSync(process.argv[2], "utf8"))(polkit);

function decide(user, id) {
  for (const rule of polkit.rules) {
    const result = rule({ id, lookup() { return undefined; } }, { user, groups: [], local: true, active: false });
    if (result !== null && result !== undefined) return result;
  }
  return null;
}

const cases = [
  ["norbeck", "org.freedesktop.login1.power-off", YES],
  ["norbeck", "org.freedesktop.login1.power-off-multiple-sessions", YES],
  ["norbeck", "org.freedesktop.login1.power-off-ignore-inhibit", YES],
  ["norbeck", "org.freedesktop.login1.reboot", null],
  ["norbeck", "org.freedesktop.login1.halt", null],
  ["norbeck", "org.freedesktop.login1.set-wall-message", null],
  ["norbeck", "org.freedesktop.systemd1.manage-units", null],
  ["alice", "org.freedesktop.login1.power-off", null],
  ["norbeck-admin", "org.freedesktop.login1.power-off", null],
  ["root", "org.freedesktop.login1.power-off-ignore-inhibit", null],
];
let failures = 0;
if (polkit.rules.length !== 1) {
  console.log(`FAIL: the file adds ${polkit.rules.length} rules, expected 1`);
  failures++;
}
for (const [user, id, want] of cases) {
  const got = decide(user, id);
  const ok = got === want;
  if (!ok) failures++;
  console.log(`${ok ? "ok" : "FAIL"}: ${user} ${id} -> ${got} (expected ${want})`);
}
process.exit(failures === 0 ? 0 : 1);
