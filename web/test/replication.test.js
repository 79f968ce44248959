import assert from "node:assert/strict";
import test from "node:test";
import { cronText } from "../src/admin/replication/replication.js";

// t shows the key and its values, so a case names the reading it expects.
const t = (key, v = {}) => `${key}${Object.keys(v).length ? " " + JSON.stringify(v) : ""}`;

test("a report schedule is read in plain words, an unknown form as custom", () => {
  const cases = [
    ["", "replication.cron.none"],
    ["@daily", "replication.cron.daily"],
    ["@midnight", "replication.cron.daily"],
    ["@annually", "replication.cron.yearly"],
    ["@every 30m", 'replication.cron.every_minutes {"n":"30"}'],
    ["@every 2h", 'replication.cron.every_hours {"n":"2"}'],
    ["*/15 * * * *", 'replication.cron.every_minutes {"n":"15"}'],
    ["5 * * * *", 'replication.cron.hourly_at {"minute":"5"}'],
    ["0 3 * * *", 'replication.cron.daily_at {"time":"03:00"}'],
    ["30 18 * * 1", 'replication.cron.weekly_at {"day":"Monday","time":"18:30"}'],
    ["0 0 * * 7", 'replication.cron.weekly_at {"day":"Sunday","time":"00:00"}'],
    ["0 6 15 * *", 'replication.cron.monthly_at {"day":"15","time":"06:00"}'],
    ["0 6 1-7 * 1", 'replication.cron.custom {"spec":"0 6 1-7 * 1"}'],
    ["0 25 * * *", 'replication.cron.custom {"spec":"0 25 * * *"}'],
    ["0 3 * * * *", "replication.cron.unreadable"],
  ];
  for (const [spec, want] of cases) assert.equal(cronText(t, "en", spec), want, spec);
});
