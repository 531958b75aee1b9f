#!/usr/bin/python3
"""A stand-in Redfish BMC for the tests, written from the DMTF schema: HTTPS on 127.0.0.1.

It serves the service root, a SessionService, two chassis (a backplane with no power, then the
node) whose node chassis has Sensors (an energy counter and a power sensor), EnvironmentMetrics
and the older Power resource. The node draws a set power; the BMC samples it every
SensingInterval, and each sample carries its ReadingTime, as a real BMC's do.

The test steers it through DIR/control.json, read again at every request:
  power_w             the node's power (250)
  sensing_interval_s  how often the BMC samples (1)
  energy_sensor, environment_energy, environment_power, power_resource   each source, on or off
  consumed_watts      whether PowerControl gives PowerConsumedWatts beside its PowerMetrics
  energy_unit         EnergyJoules or EnergykWh, the counter sensor's ReadingType
  sessions            whether the service has a SessionService (else basic authentication)
  session_expiry_s    a session's life, none when absent
  stuck               the readings and their ReadingTime stop moving
  reset               a count: each increase sets the energy counter back to 0
  huge                the chassis's resources answer 5 MB
  supply_w            each of the two power supplies' rating
  accuracy_pct        the sensors' ReadingAccuracy, none when absent
  clock_offset_s      how far the BMC's clock is off ours, in its ReadingTime
It writes DIR/stats.json (sessions made and deleted, logins refused) and, once it listens,
DIR/port. The password is read from a file; the user is given on the command line.
"""

import argparse
import base64
import datetime
import json
import os
import secrets
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

NODE = "/redfish/v1/Chassis/1U"
DEFAULTS = {
    "power_w": 250.0,
    "sensing_interval_s": 1.0,
    "energy_sensor": True,
    "environment_energy": True,
    "environment_power": True,
    "power_resource": True,
    "consumed_watts": True,
    "energy_unit": "EnergyJoules",
    "sessions": True,
    "session_expiry_s": None,
    "stuck": False,
    "reset": 0,
    "huge": False,
    "supply_w": 800.0,
    "accuracy_pct": None,
    "clock_offset_s": 0,
}


class Bmc:
    """The node's energy over time, sampled as a BMC samples it."""

    def __init__(self, folder, user, password):
        self.folder = folder
        self.user = user
        self.password = password
        self.lock = threading.Lock()
        self.t0 = time.time()
        # (start time, energy at start, power): the power as the test set it over time.
        self.segments = [(self.t0, 0.0, DEFAULTS["power_w"])]
        self.reset_count = 0
        self.reset_base = 0.0
        self.frozen = None
        self.sessions = {}
        self.next_session = 1
        self.stats = {"sessions_created": 0, "sessions_deleted": 0, "logins_refused": 0, "expired": 0}

    def control(self):
        c = dict(DEFAULTS)
        try:
            with open(os.path.join(self.folder, "control.json")) as f:
                c.update(json.load(f))
        except (OSError, ValueError):
            pass
        return c

    def energy_at(self, t):
        for start, e, p in reversed(self.segments):
            if t >= start:
                return e + p * (t - start)
        return 0.0

    def power_at(self, t):
        for start, _, p in reversed(self.segments):
            if t >= start:
                return p
        return self.segments[0][2]

    def sample(self, c):
        """(ReadingTime, energy in J, power in W) of the BMC's latest sample."""
        now = time.time()
        if c["power_w"] != self.segments[-1][2]:
            self.segments.append((now, self.energy_at(now), float(c["power_w"])))
        if c["reset"] != self.reset_count:
            self.reset_count = c["reset"]
            self.reset_base = self.energy_at(now)
        interval = float(c["sensing_interval_s"])
        t = self.t0 + int((now - self.t0) / interval) * interval
        if c["stuck"]:
            if self.frozen is None:
                self.frozen = (t, max(0.0, self.energy_at(t) - self.reset_base), self.power_at(t))
            return self.frozen
        self.frozen = None
        return t, max(0.0, self.energy_at(t) - self.reset_base), self.power_at(t)

    def write_stats(self):
        path = os.path.join(self.folder, "stats.json")
        with open(path + ".new", "w") as f:
            json.dump(self.stats, f)
        os.replace(path + ".new", path)


def iso_time(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).isoformat(timespec="milliseconds")


def iso_duration(s):
    return "PT%gS" % s


def error_body(message_id, message):
    return {
        "error": {
            "code": "Base.1.16.0.GeneralError",
            "message": "A general error has occurred. See ExtendedInfo for more information.",
            "@Message.ExtendedInfo": [
                {"@odata.type": "#Message.v1_1_1.Message", "MessageId": message_id, "Message": message,
                 "Severity": "Critical", "Resolution": "Correct the request and resubmit it."}
            ],
        }
    }


def resources(bmc, c, path):
    """The resource at path as a dict, or None."""
    t, energy, power = bmc.sample(c)
    interval = iso_duration(float(c["sensing_interval_s"]))
    accuracy = {} if c["accuracy_pct"] is None else {"ReadingAccuracy": c["accuracy_pct"]}
    if path == "/redfish/v1":
        root = {
            "@odata.id": "/redfish/v1/", "@odata.type": "#ServiceRoot.v1_15_0.ServiceRoot",
            "Id": "RootService", "Name": "Root Service", "RedfishVersion": "1.17.0",
            "Chassis": {"@odata.id": "/redfish/v1/Chassis"}, "Links": {},
        }
        if c["sessions"]:
            root["SessionService"] = {"@odata.id": "/redfish/v1/SessionService"}
            root["Links"]["Sessions"] = {"@odata.id": "/redfish/v1/SessionService/Sessions"}
        return root
    if path == "/redfish/v1/Chassis":
        return {"@odata.id": path, "@odata.type": "#ChassisCollection.ChassisCollection", "Name": "Chassis",
                "Members@odata.count": 2,
                "Members": [{"@odata.id": "/redfish/v1/Chassis/Backplane"}, {"@odata.id": NODE}]}
    if path == "/redfish/v1/Chassis/Backplane":
        return {"@odata.id": path, "@odata.type": "#Chassis.v1_23_0.Chassis", "Id": "Backplane",
                "Name": "Drive backplane", "ChassisType": "StorageEnclosure"}
    if c["huge"] and path.startswith(NODE):
        return {"@odata.id": path, "Padding": "x" * (5 * 1024 * 1024)}
    if path == NODE:
        node = {"@odata.id": path, "@odata.type": "#Chassis.v1_23_0.Chassis", "Id": "1U", "Name": "Node",
                "ChassisType": "RackMount", "Sensors": {"@odata.id": NODE + "/Sensors"}}
        if c["environment_energy"] or c["environment_power"]:
            node["EnvironmentMetrics"] = {"@odata.id": NODE + "/EnvironmentMetrics"}
        if c["power_resource"]:
            node["Power"] = {"@odata.id": NODE + "/Power"}
        return node
    if path == NODE + "/Sensors":
        names = ["InletTemp", "NodePower"] + (["NodeEnergy"] if c["energy_sensor"] else [])
        return {"@odata.id": path, "@odata.type": "#SensorCollection.SensorCollection", "Name": "Sensors",
                "Members": [{"@odata.id": NODE + "/Sensors/" + n} for n in names]}
    sensor = {"@odata.type": "#Sensor.v1_7_0.Sensor", "ReadingTime": iso_time(t + float(c["clock_offset_s"])),
              "SensingInterval": interval,
              "PhysicalContext": "Chassis", "Status": {"State": "Enabled", "Health": "OK"}}
    if path == NODE + "/Sensors/InletTemp":
        return dict(sensor, **{"@odata.id": path, "Id": "InletTemp", "Name": "Inlet", "ReadingType": "Temperature",
                               "Reading": 24.5, "ReadingUnits": "Cel"})
    if path == NODE + "/Sensors/NodePower":
        return dict(sensor, **accuracy, **{"@odata.id": path, "Id": "NodePower", "Name": "Node power",
                                           "ReadingType": "Power", "Reading": power, "ReadingUnits": "W"})
    if path == NODE + "/Sensors/NodeEnergy" and c["energy_sensor"]:
        kwh = c["energy_unit"] == "EnergykWh"
        reading = energy / 3.6e6 if kwh else energy
        return dict(sensor, **accuracy, **{"@odata.id": path, "Id": "NodeEnergy", "Name": "Node energy",
                                           "ReadingType": c["energy_unit"], "Reading": reading,
                                           "LifetimeReading": reading, "ReadingUnits": "kW.h" if kwh else "J"})
    if path == NODE + "/EnvironmentMetrics" and (c["environment_energy"] or c["environment_power"]):
        env = {"@odata.id": path, "@odata.type": "#EnvironmentMetrics.v1_3_0.EnvironmentMetrics",
               "Id": "EnvironmentMetrics", "Name": "Node environment"}
        if c["environment_energy"]:
            env["EnergyJoules"] = {"Reading": energy}
        if c["environment_power"]:
            env["PowerWatts"] = {"Reading": power, "DataSourceUri": NODE + "/Sensors/NodePower"}
        return env
    if path == NODE + "/Power" and c["power_resource"]:
        power_resource = {"@odata.id": path, "@odata.type": "#Power.v1_7_1.Power", "Id": "Power", "Name": "Power",
                "PowerControl": [{"@odata.id": path + "#/PowerControl/0", "MemberId": "0",
                                  "Name": "System Power Control", "PowerConsumedWatts": power,
                                  "PowerCapacityWatts": 2 * c["supply_w"],
                                  "PowerMetrics": {"IntervalInMin": 1, "MinConsumedWatts": power,
                                                   "MaxConsumedWatts": power, "AverageConsumedWatts": power}}],
                "PowerSupplies": [{"@odata.id": path + "#/PowerSupplies/%d" % i, "MemberId": str(i),
                                   "Name": "PSU %d" % i, "PowerCapacityWatts": c["supply_w"]} for i in range(2)]}
        if not c["consumed_watts"]:
            del power_resource["PowerControl"][0]["PowerConsumedWatts"]
        return power_resource
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 20
    server_version = "standin-bmc"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body, headers=None):
        data = b"" if body is None else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("OData-Version", "4.0")
        self.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def authorised(self, bmc, c):
        token = self.headers.get("X-Auth-Token")
        if c["sessions"] and token is not None:
            s = bmc.sessions.get(token)
            if s is None:
                return False
            if c["session_expiry_s"] is not None and time.time() - s["made"] > float(c["session_expiry_s"]):
                del bmc.sessions[token]
                bmc.stats["expired"] += 1
                bmc.write_stats()
                return False
            return True
        auth = self.headers.get("Authorization", "")
        if not c["sessions"] and auth.startswith("Basic "):
            try:
                user, _, password = base64.b64decode(auth[6:]).decode().partition(":")
            except ValueError:
                return False
            return user == bmc.user and password == bmc.password
        return False

    def unauthorised(self):
        self.reply(401, error_body("Base.1.16.0.NoValidSession",
                                   "There is no valid session established with the implementation."),
                   {"WWW-Authenticate": 'Basic realm="standin"'})

    def do_GET(self):
        bmc = self.server.bmc
        path = self.path.rstrip("/") or "/"
        with bmc.lock:
            c = bmc.control()
            if path not in ("/redfish/v1", "/redfish") and not self.authorised(bmc, c):
                return self.unauthorised()
            if path == "/redfish":
                return self.reply(200, {"v1": "/redfish/v1/"})
            body = resources(bmc, c, path)
        if body is None:
            return self.reply(404, error_body("Base.1.16.0.ResourceMissingAtURI",
                                              "The resource at the URI %s was not found." % self.path))
        self.reply(200, body)

    def do_POST(self):
        bmc = self.server.bmc
        length = int(self.headers.get("Content-Length", "0"))
        data = self.rfile.read(min(length, 65536))
        with bmc.lock:
            c = bmc.control()
            if self.path.rstrip("/") != "/redfish/v1/SessionService/Sessions" or not c["sessions"]:
                return self.reply(404, error_body("Base.1.16.0.ResourceMissingAtURI", "No such collection."))
            try:
                login = json.loads(data)
            except ValueError:
                return self.reply(400, error_body("Base.1.16.0.MalformedJSON", "The request body is not JSON."))
            if login.get("UserName") != bmc.user or login.get("Password") != bmc.password:
                bmc.stats["logins_refused"] += 1
                bmc.write_stats()
                return self.reply(401, error_body("Base.1.16.0.ResourceAtUriUnauthorized",
                                                  "While accessing the resource at /redfish/v1/SessionService/"
                                                  "Sessions, the service received an authorization error: the "
                                                  "user name or password is not valid."))
            token = secrets.token_hex(16)
            sid = str(bmc.next_session)
            bmc.next_session += 1
            bmc.sessions[token] = {"id": sid, "made": time.time()}
            bmc.stats["sessions_created"] += 1
            bmc.write_stats()
        where = "/redfish/v1/SessionService/Sessions/" + sid
        self.reply(201, {"@odata.id": where, "@odata.type": "#Session.v1_6_0.Session", "Id": sid,
                         "Name": "User Session", "UserName": bmc.user},
                   {"X-Auth-Token": token, "Location": where})

    def do_DELETE(self):
        bmc = self.server.bmc
        with bmc.lock:
            token = self.headers.get("X-Auth-Token")
            s = bmc.sessions.get(token) if token else None
            if s is None or self.path != "/redfish/v1/SessionService/Sessions/" + s["id"]:
                return self.unauthorised()
            del bmc.sessions[token]
            bmc.stats["sessions_deleted"] += 1
            bmc.write_stats()
        self.reply(204, None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password-file", required=True)
    args = parser.parse_args()
    with open(args.password_file) as f:
        password = f.read().rstrip("\n")
    bmc = Bmc(args.dir, args.user, password)
    bmc.write_stats()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.bmc = bmc
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    port_file = os.path.join(args.dir, "port")
    with open(port_file + ".new", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".new", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
