#!/usr/bin/env python3
"""Fills a freshly started core with the benchmark's catalogue: COUNT device
templates (copies of bench/meter_template.json under new UUIDs) and one
instance of each, through the REST API as the web interface would.

    seed.py PORT PASSWORD_FILE COUNT OUT_DIR

Writes OUT_DIR/token (an access token of the first account) and
OUT_DIR/instances ("FIRST-LAST", the instance ids made).
"""
import json
import os
import subprocess
import sys
import urllib.error
import urllib.request
import uuid

port, password_file, count, out_dir = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
base = f"http://127.0.0.1:{port}"
here = os.path.dirname(os.path.abspath(__file__))


def call(method, path, body=None, token=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method)
    req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(req, timeout=30) as res:
        text = res.read()
    return json.loads(text) if text else None


with open(password_file) as f:
    password = f.read().strip()
token = call("POST", "/api/v1/auth/login", {"username": "admin", "password": password})["accessToken"]

with open(os.path.join(here, "meter_template.json")) as f:
    template = json.load(f)



def sql_text(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "''") + "'"


def insert_device_row(document):
    """Stores a template row the way the catalogue stores an imported one;
    used only while this build has no template route."""
    statement = ("INSERT INTO zorianTandem.device (uuid, template, is_local, is_committed, is_archived, "
                 f"vimbrel_status) VALUES ({sql_text(document['templateUUID'])}, "
                 f"{sql_text(json.dumps(document, ensure_ascii=False))}, TRUE, FALSE, FALSE, 'none');"
                 "SELECT LAST_INSERT_ID();")
    out = subprocess.run(["mariadb", "--no-defaults", "-uroot", "--socket=" + os.environ["MARIADB_SOCKET"],
                          "-N", "-B", "-e", statement], check=True, capture_output=True, text=True)
    return {"deviceId": int(out.stdout.split()[-1])}


ids = []
through = "POST /api/v1/device/from-json"
for i in range(count):
    document = dict(template)
    document["templateUUID"] = str(uuid.uuid4())
    document["deviceName"] = f"Bench meter {i + 1}"
    try:
        device = call("POST", "/api/v1/device/from-json", dict(document, general={"id": 0}), token)
    except urllib.error.HTTPError as e:
        if e.code != 404:
            raise
        through = "SQL rows (this build serves no template route)"
        device = insert_device_row(document)
    created = call("POST", "/api/v1/instance/create", {
        "deviceId": device["deviceId"],
        "name": f"bench meter {i + 1}",
        "modelName": template["deviceModels"][0],
        "connectorType": "rs485ModbusRTU",
        "busId": 1,
        "roomId": 0,
    }, token)
    ids.append(created["general"]["instanceId"] if "general" in created else created["id"])

ids.sort()
if ids != list(range(ids[0], ids[0] + len(ids))):
    sys.exit(f"seed: instance ids are not one range: {ids}")
with open(os.path.join(out_dir, "token"), "w") as f:
    f.write(token)
with open(os.path.join(out_dir, "instances"), "w") as f:
    f.write(f"{ids[0]}-{ids[-1]}")
print(f"seed: {count} templates (through {through}) and instances {ids[0]}-{ids[-1]}")
