#!/usr/bin/python3
"""Checks the Agones manifests in packaging/agones/.

The custom resources (GameServer, Fleet, FleetAutoscaler) are validated
against the CRD schemas Agones installs; the GameServerAllocation, which has
no CRD, against gameserverallocation.schema.json beside this file, written
from the fields Agones documents for it. As the API server does with strict
field validation, a field a schema does not name is an error. Then the
manifests are checked against each other and against what lumdra_agones
does, and broken copies of them must each be rejected, so a validation that
lets everything through fails here.

usage: check_manifests.py --crds DIR --manifests DIR
"""
import argparse
import copy
import json
import os
import sys

import jsonschema
import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
CRD_FILES = {
    "GameServer": "agones.dev_v1_GameServer.json",
    "Fleet": "agones.dev_v1_Fleet.json",
    "FleetAutoscaler": "autoscaling.agones.dev_v1_FleetAutoscaler.json",
}
MANIFESTS = {
    "GameServer": "gameserver.yaml",
    "Fleet": "fleet.yaml",
    "FleetAutoscaler": "fleetautoscaler.yaml",
    "GameServerAllocation": "gameserverallocation.yaml",
}
# What lumdra_agones sets (SetLabel keys, as the GameServer shows them) and
# the values of its state label.
ADAPTER_LABELS = {"agones.dev/sdk-state", "agones.dev/sdk-players"}
STATES = {"waiting", "confirming", "in-game", "over"}
DEFAULT_WATCHDOG = 5


def strict(schema):
    """The schema with unknown fields refused wherever it lists the fields
    and does not keep unknown ones."""
    if not isinstance(schema, dict):
        return schema
    out = dict(schema)
    if "properties" in schema:
        out["properties"] = {name: strict(sub) for name, sub in schema["properties"].items()}
        if ("additionalProperties" not in schema and not schema.get("x-kubernetes-preserve-unknown-fields")
                and not schema.get("x-kubernetes-embedded-resource")):
            out["additionalProperties"] = False
    for key in ("items", "additionalProperties", "not"):
        if isinstance(schema.get(key), dict):
            out[key] = strict(schema[key])
    for key in ("allOf", "anyOf", "oneOf"):
        if isinstance(schema.get(key), list):
            out[key] = [strict(sub) for sub in schema[key]]
    return out


def top_level(schema):
    """A custom resource's own fields come with every object."""
    schema = copy.deepcopy(schema)
    props = schema.setdefault("properties", {})
    props.setdefault("apiVersion", {"type": "string"})
    props.setdefault("kind", {"type": "string"})
    props.setdefault("metadata", {"type": "object"})
    return schema


def load_schemas(crds):
    schemas = {}
    for kind, name in CRD_FILES.items():
        with open(os.path.join(crds, name)) as f:
            schemas[kind] = jsonschema.Draft4Validator(strict(top_level(json.load(f))))
    with open(os.path.join(HERE, "gameserverallocation.schema.json")) as f:
        schemas["GameServerAllocation"] = jsonschema.Draft4Validator(json.load(f))
    return schemas


def schema_errors(validator, doc):
    return ["%s: %s" % ("/".join(str(p) for p in e.absolute_path) or "(top)", e.message)
            for e in validator.iter_errors(doc)]


def watchdog_of(args):
    """--watchdog from a container's args, up to the "--"."""
    for i, arg in enumerate(args):
        if arg == "--":
            break
        if arg == "--watchdog" and i + 1 < len(args):
            return int(args[i + 1])
        if arg.startswith("--watchdog="):
            return int(arg.split("=", 1)[1])
    return DEFAULT_WATCHDOG


def gameserver_faults(spec, what):
    """A GameServer spec (alone or a Fleet's template) against the adapter."""
    faults = []
    containers = spec.get("template", {}).get("spec", {}).get("containers", [])
    named = [c for c in containers if c.get("name") == spec.get("container")]
    if len(named) != 1:
        return ["%s: spec.container names none of the pod's containers" % what]
    container = named[0]
    ports = spec.get("ports", [])
    if not any(p.get("containerPort") == 5030 and p.get("protocol") == "UDP" and p.get("portPolicy") == "Dynamic"
               for p in ports):
        faults.append("%s: no Dynamic port for container port 5030/UDP" % what)
    if "lumdra-agones" not in container.get("image", ""):
        faults.append("%s: the container does not run the lumdra-agones image" % what)
    health = spec.get("health", {})
    watchdog = watchdog_of(container.get("args", []))
    # Pings come at least every half of the watchdog: two or more per period.
    if health.get("disabled") or health.get("periodSeconds", 5) < watchdog:
        faults.append("%s: health periodSeconds %s is shorter than --watchdog %d"
                      % (what, health.get("periodSeconds", 5), watchdog))
    requests = container.get("resources", {}).get("requests", {})
    if "cpu" not in requests or "memory" not in requests:
        faults.append("%s: no cpu and memory requests" % what)
    return faults


def cross_faults(docs):
    faults = gameserver_faults(docs["GameServer"]["spec"], "gameserver.yaml")
    fleet = docs["Fleet"]
    faults += gameserver_faults(fleet["spec"]["template"]["spec"], "fleet.yaml")
    name = fleet["metadata"]["name"]
    if docs["FleetAutoscaler"]["spec"].get("fleetName") != name:
        faults.append("fleetautoscaler.yaml: fleetName is not the Fleet's name %r" % name)
    for i, selector in enumerate(docs["GameServerAllocation"]["spec"].get("selectors", [])):
        labels = selector.get("matchLabels", {})
        if labels.get("agones.dev/fleet") != name:
            faults.append("gameserverallocation.yaml: selector %d is not on the Fleet %r" % (i, name))
        for key, value in labels.items():
            if key.startswith("agones.dev/sdk-") and key not in ADAPTER_LABELS:
                faults.append("gameserverallocation.yaml: lumdra_agones sets no label %s" % key)
            if key == "agones.dev/sdk-state" and value not in STATES:
                faults.append("gameserverallocation.yaml: the state label is never %r" % value)
            if key == "agones.dev/sdk-players" and value not in ("0", "1", "2", "3", "4"):
                faults.append("gameserverallocation.yaml: the players label is never %r" % value)
    return faults


def set_path(doc, path, value):
    for key in path[:-1]:
        doc = doc[key]
    doc[path[-1]] = value


# Broken copies that must each be refused: (kind, path, value, what).
BROKEN = [
    ("Fleet", ["spec", "template", "spec", "ports", 0, "portPolicy"], "Sideways", "an unknown port policy"),
    ("Fleet", ["spec", "replicas"], "two", "replicas that are not a number"),
    ("Fleet", ["spec", "template", "spec", "healthh"], {}, "a misspelt field"),
    ("Fleet", ["spec", "template", "spec", "health", "periodSeconds"], 2, "a health period shorter than the watchdog"),
    ("Fleet", ["spec", "template", "spec", "ports", 0, "containerPort"], 7777, "the wrong container port"),
    ("GameServer", ["spec", "ports", 0, "protocol"], "SCTP-ish", "an unknown protocol"),
    ("FleetAutoscaler", ["spec", "policy", "type"], "Sometimes", "an unknown policy type"),
    ("FleetAutoscaler", ["spec", "fleetName"], "other", "another Fleet"),
    ("GameServerAllocation", ["spec", "selectors", 0, "gameServerState"], "Reserved", "an unknown state filter"),
    ("GameServerAllocation", ["spec", "scheduling"], "Scattered", "an unknown scheduling"),
    ("GameServerAllocation", ["spec", "selectorz"], [], "a misspelt field"),
    ("GameServerAllocation", ["spec", "selectors", 0, "matchLabels", "agones.dev/sdk-state"], "playing",
     "a state the adapter never sets"),
]


def all_faults(schemas, docs):
    faults = []
    for kind, doc in docs.items():
        faults += ["%s: %s" % (MANIFESTS[kind], e) for e in schema_errors(schemas[kind], doc)]
    if not faults:
        faults += cross_faults(docs)
    return faults


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--crds", required=True)
    parser.add_argument("--manifests", required=True)
    args = parser.parse_args()
    schemas = load_schemas(args.crds)
    docs = {}
    for kind, name in MANIFESTS.items():
        with open(os.path.join(args.manifests, name)) as f:
            docs[kind] = yaml.safe_load(f)
        if docs[kind].get("kind") != kind:
            print("check_manifests: %s is not a %s" % (name, kind), file=sys.stderr)
            return 1
    failed = 0
    faults = all_faults(schemas, docs)
    for fault in faults:
        print("check_manifests: FAIL %s" % fault, file=sys.stderr)
    failed += len(faults) > 0
    if not faults:
        print("check_manifests: PASS %s" % ", ".join(MANIFESTS.values()))
    for kind, path, value, what in BROKEN:
        broken = copy.deepcopy(docs)
        set_path(broken[kind], path, value)
        if not all_faults(schemas, broken):
            print("check_manifests: FAIL %s with %s was accepted" % (MANIFESTS[kind], what), file=sys.stderr)
            failed += 1
    if failed == 0:
        print("check_manifests: each of %d broken copies refused" % len(BROKEN))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
