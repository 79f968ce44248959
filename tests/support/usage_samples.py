#!/usr/bin/env python3
"""Writes sample daily usage reports of the object store into a folder,
the way the provider lays them out: <prefix>/<YYYY-MM-DD>/usage.*.csv, one
account file (the account's own row, no bucket id) and one file per bucket
for each day, plus an audit file the reader skips.

usage: usage_samples.py FOLDER [--prefix usage] [--from 2026-12-01]
                               [--days 3] [--account 42]
"""
import argparse
import datetime
import os

COLUMNS = [
    "date", "account_id", "bucket_id", "bucket_name", "reporting_location",
    "stored_gb", "storage_byte_hours", "uploaded_gb", "deleted_gb",
    "downloaded_bytes", "downloaded_favored_bytes",
    "api_txn_class_a", "api_txn_class_b", "api_txn_class_c", "api_txn_class_d",
]
BUCKETS = [("b-photos", "photos", "us-west", 12.5), ("b-docs", "docs", "eu-central", 2.0)]


def line(values):
    return ",".join('"%s"' % v if "," in str(v) else str(v) for v in values) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("folder")
    ap.add_argument("--prefix", default="usage")
    ap.add_argument("--from", dest="start", default="2026-12-01")
    ap.add_argument("--days", type=int, default=3)
    ap.add_argument("--account", default="42")
    a = ap.parse_args()
    start = datetime.date.fromisoformat(a.start)
    for i in range(a.days):
        day = start + datetime.timedelta(days=i)
        folder = os.path.join(a.folder, a.prefix, day.isoformat())
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "usage.account-%s.csv" % a.account), "w") as f:
            f.write(line(COLUMNS))
            f.write(line([day.isoformat(), a.account, "", "", "", 0, 0, 0, 0, 0, 0, 10, 20, 30, 3000]))
        for bid, name, loc, gb in BUCKETS:
            stored = gb + i  # grows by one GB a day
            with open(os.path.join(folder, "usage.%s.csv" % bid), "w") as f:
                f.write(line(COLUMNS))
                f.write(line([day.isoformat(), a.account, bid, name, loc, stored, int(stored * 1e9 * 24),
                              0.25, 0.05, 1500000000, 500000000, 100, 2000, 5, 400]))
        with open(os.path.join(folder, "usage.audit-%s.csv" % a.account), "w") as f:
            f.write("not,a,report\n")


if __name__ == "__main__":
    main()
