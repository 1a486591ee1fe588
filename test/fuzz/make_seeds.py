#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets under test/fuzz/corpus/<target>/.

Seeds are small valid inputs of each kind and documents nested 100 and
5000 levels deep. Run again after changing it; the files are kept in the
tree so that a fuzz run needs no step before it."""

import base64
import hashlib
import hmac
import io
import json
import os
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def deep_list(n):
    return "[" * n + "]" * n


def deep_object(n):
    return '{"a":' * n + "1" + "}" * n


def fixture(path):
    with open(os.path.join(ROOT, "test", "fixtures", path), "rb") as f:
        return f.read()


# JSON parser.
write("json", "object", '{"name":"a\\u003c","list":[1,2.5,-3e4,true,null],"m":{}}')
write("json", "deep_list_100", deep_list(100))
write("json", "deep_list_5000", deep_list(5000))
write("json", "deep_object_100", deep_object(100))
write("json", "deep_object_5000", deep_object(5000))
write("json", "limit_64", deep_list(64))

# Templates and the documents of template archives: first byte picks the decoder.
template = fixture("templates/rs485_meter.json")
write("template", "device_template", b"\x00" + template)
write("template", "instance_configuration", b"\x01" + fixture("wire/instance_rs485_modbus_rtu.json"))
write("template", "icons", b"\x02" + b'{"icons":[{"id":"x","name":"lamp"}]}')
write("template", "vendors", b"\x03" + b'{"vendors":[{"id":1,"name":"v"}]}')
write("template", "categories", b"\x04" + b'{"categories":[{"id":1,"name":"c"}]}')
write("template", "deep_100", b"\x00" + ('{"name":' + deep_list(100) + "}").encode())
write("template", "deep_5000", b"\x00" + ('{"name":' + deep_list(5000) + "}").encode())
write("template", "deep_object_5000", b"\x01" + deep_object(5000).encode())


# HTTP: the first byte picks the peer (even: loopback).
def request(method, target, body="", headers=None, token=None):
    lines = [f"{method} {target} HTTP/1.1", "Host: gateway.local"]
    if token:
        lines.append(f"Authorization: Bearer {token}")
    for k, v in (headers or {}).items():
        lines.append(f"{k}: {v}")
    if body:
        lines.append(f"Content-Length: {len(body.encode())}")
    return "\r\n".join(lines) + "\r\n\r\n" + body


value = '{"valueType":"number","value":21.5}'
write("http_request", "output_value", "\x00" + request("POST", "/com/v1/instance/7/output-value/power", value,
                                                     {"Content-Type": "application/json"}))
write("http_request", "panel_action", "\x01" + request(
    "PUT", "/api/v1/instance/7/panel/action", '{"source":"button","command":"on","params":{"a":1}}',
    {"Content-Type": "application/json"}, "user"))
write("http_request", "command_deep_100", "\x01" + request(
    "PUT", "/api/v1/instance/7/command/on", '{"params":' + deep_list(100) + "}", {}, "user"))
write("http_request", "command_deep_5000", "\x01" + request(
    "PUT", "/api/v1/instance/7/command/on", '{"params":' + deep_list(5000) + "}", {}, "user"))
write("http_request", "log_deep_5000", "\x00" + request(
    "POST", "/com/v1/log", '{"logType":"system","severity":1,"messageKey":"k","params":{"p":'
    + deep_object(5000) + "}}"))
write("http_request", "pipelined", "\x01" + request("GET", "/api/v1/instance/", token="admin")
      + request("GET", "/api/v1/room?x=1", token="admin") + request("OPTIONS", "/api/v1/room")
      + request("DELETE", "/api/v1/room/3", token="user"))
write("http_request", "chunked", "\x01" + "POST /api/v1/room HTTP/1.1\r\nHost: g\r\nAuthorization: Bearer admin\r\n"
      "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"nam\r\nd\r\ne\":\"kitchen\"}\r\n0\r\n\r\n")
write("http_request", "login", "\x01" + request("POST", "/api/v1/auth/login",
                                              '{"username":"anna","password":"x"}'))
boundary = "zorianFuzzBoundary"
form = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"icon.png\"\r\n"
        f"Content-Type: image/png\r\n\r\n\x89PNG\r\n\x1a\n\r\n--{boundary}--\r\n")
write("http_request", "upload", "\x01" + request("POST", "/api/v1/icon", form,
                                               {"Content-Type": f"multipart/form-data; boundary={boundary}"},
                                               "admin"))
write("http_request", "pass_through", "\x01" + request("GET", "/api/v1/transceiver/rs485/bus/1?x=%2F",
                                                     token="admin", headers={"Connection": "X-A", "X-A": "1"}))
write("http_request", "local_from_lan", "\x01" + request("GET", "/com/v1/hardware-bus/"))
write("http_request", "http10_head", "\x00HEAD /api/v1/public/health HTTP/1.0\r\n\r\n")

# Multipart: content type, NUL, body.
write("multipart", "form", f"multipart/form-data; boundary={boundary}\0" + form
      + f"--{boundary}\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nvalue\r\n--{boundary}--\r\n")
write("multipart", "quoted", 'multipart/form-data; boundary="a b"; charset=utf-8\0--a b\r\n'
      'Content-Disposition: form-data; name="x"; filename="../../etc/passwd"\r\n\r\nz\r\n--a b--\r\n')


# Tokens. Mode 0 (even first byte): a raw token; mode 1: header, NUL, claims.
def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


secret = b"fuzzing-secret-of-thirty-two-by"
header = json.dumps({"alg": "HS256", "typ": "JWT"}, separators=(",", ":"))
claims = json.dumps({"user": "anna", "exp": 1900000000, "iat": 1600000000}, separators=(",", ":"))
signing = b64url(header.encode()) + "." + b64url(claims.encode())
signature = b64url(hmac.new(secret, signing.encode(), hashlib.sha256).digest())
write("jwt", "token", "\x00" + signing + "." + signature)
write("jwt", "none", "\x00" + b64url(b'{"alg":"none"}') + "." + b64url(claims.encode()) + ".")
write("jwt", "claims", "\x01" + header + "\0" + claims)
write("jwt", "claims_nbf", "\x01" + header + "\0" + '{"nbf":1e300,"exp":"x"}')
write("jwt", "claims_deep_5000", "\x01" + header + "\0" + deep_object(5000))

# Configuration: main file, NUL, override file.
config = ("dbHost: localhost\ndbPort: 3306\nlogging:\n  level: debug\ncomPort: 9999\n"
          "influxPasswordEncrypted: 00ff\nlist: [1, 2]\n")
write("config", "files", config + "\0" + "LOGGING:\n  Level: info\ndbhost: db\n")
write("config", "anchors", "a: &x {b: [*x]}\nc: *x\n\0")
write("config", "deep_100", "a: " + deep_list(100) + "\0")
write("config", "deep_5000", "a: " + deep_list(5000) + "\0")
write("config", "deep_map_5000", "a: " + "{b: " * 5000 + "1" + "}" * 5000 + "\0")


# Tar: first byte odd drops the top directory.
def tar(members):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as t:
        for name, kind, data in members:
            info = tarfile.TarInfo(name)
            info.mtime = 0
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                t.addfile(info)
            elif kind == "link":
                info.type = tarfile.SYMTYPE
                info.linkname = data
                t.addfile(info)
            else:
                info.size = len(data)
                info.mode = 0o644
                t.addfile(info, io.BytesIO(data))
    return out.getvalue()


icons = b'{"icons":[{"id":"x","name":"lamp"}]}'
write("tar", "update", b"\x01" + tar([("pack/", "dir", None), ("pack/icons.json", "file", icons),
                                      ("pack/vendors.json", "file", b'{"vendors":[]}')]))
write("tar", "whole", b"\x00" + tar([("/", "dir", None), ("categories.json", "file", b'{"categories":[]}'),
                                     ("sub/", "dir", None), ("sub/icons.json", "file", deep_list(5000).encode())]))
write("tar", "dotdot", b"\x00" + tar([("../escape", "file", b"x")]))
write("tar", "symlink", b"\x00" + tar([("link", "link", "/etc/passwd")]))

# Secure element: operation, checksum fix-up, then the bytes the chip answers.
wake = bytes([4, 0x11, 0x33, 0x43])
write("cryptochip", "info", bytes([0, 1]) + wake + bytes([7]) + bytes([7, 0, 0, 0x60, 0x02, 0, 0]))
write("cryptochip", "public_key", bytes([5, 1]) + wake + bytes([67]) + bytes([67]) + bytes(66))
write("cryptochip", "status_error", bytes([6, 1]) + wake + bytes([4]) + bytes([4, 0x0F, 0, 0]))
write("cryptochip", "raw", bytes([3, 0]) + bytes(range(64)))

# Backups: 0 then a backup container, 1 then a local backup file. The
# protobuf encoding is written by hand (field number, wire type, value).
def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def pb_int(num, n):
    return varint(num << 3) + varint(n)


def pb_bytes(num, data):
    data = data if isinstance(data, bytes) else data.encode()
    return varint(num << 3 | 2) + varint(len(data)) + data


def gzip_member(data, name=b"", comment=b""):
    import struct
    import zlib
    flags = (0x08 if name else 0) | (0x10 if comment else 0)
    header = bytes([0x1F, 0x8B, 8, flags, 0, 0, 0, 0, 0, 0xFF])
    if name:
        header += name + b"\0"
    if comment:
        header += comment + b"\0"
    deflate = zlib.compressobj(6, zlib.DEFLATED, -15)
    body = deflate.compress(data) + deflate.flush()
    return header + body + struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF)


link = pb_bytes(1, pb_int(1, 7) + pb_bytes(2, pb_int(1, 70) + pb_bytes(2, pb_bytes(
    1, pb_bytes(1, "power") + pb_bytes(2, pb_bytes(1, "p") + pb_bytes(2, "p*1000"))))))
backup = (pb_bytes(1, "v1.0") + pb_bytes(6, pb_bytes(1, "Gateway") + pb_int(3, 5))
          + pb_bytes(10, pb_int(1, 10) + pb_bytes(2, "energy") + pb_bytes(3, link))
          + pb_bytes(11, pb_int(1, 4) + pb_int(2, 1) + pb_bytes(3, "Bus") + pb_bytes(11, pb_int(1, 35)))
          + pb_bytes(14, pb_int(1, 7) + pb_bytes(2, "{}") + pb_bytes(3, "{}") + pb_int(6, 0))
          + pb_bytes(18, pb_bytes(1, "dimmer") + pb_bytes(2, "light")))
container = gzip_member(backup, b"backup", b"zoRIAN backup")
write("backup", "container", b"\x00" + container)
write("backup", "empty_container", b"\x00" + gzip_member(b"", b"backup", b"zoRIAN backup"))
write("backup", "truncated", b"\x00" + container[: len(container) // 2])
write("backup", "local_file", b"\x01" + gzip_member(pb_bytes(1, backup) + pb_bytes(2, "nightly")
                                                    + pb_bytes(3, "v1.0") + pb_int(10, 1)))
write("backup", "two_members", b"\x01" + gzip_member(b"\x12\x01x") + gzip_member(b"\x12\x01y"))
