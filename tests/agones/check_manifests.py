#!/usr/bin/python3
"""Checks the Agones manifests in packaging/agones/.

The manifests are first built as `kubectl apply -k` builds them: the
kustomizations' resources with the image component applied (its image name
and its JSON patches). The custom resources (GameServer, Fleet,
FleetAutoscaler) are then validated against the CRD schemas Agones installs;
the GameServerAllocations, which have no CRD, against
gameserverallocation.schema.json beside this file, written from the fields
Agones documents for them. As the API server does with strict field
validation, a field a schema does not name is an error.

Then the rules the schemas cannot see: Agones' own admission rules (the
autoscaler's replica bounds), and the manifests against each other and
against what lumdra_agones does (the Health cadence against the health
period, the Counter's capacity against the game's players, the drain
against the grace period, the allocations' selectors against the labels and
Counter the adapter keeps). Broken copies of them must each be refused, so
a check that lets everything through fails here.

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
# What kubectl apply -k builds, and the allocations created one by one:
# (kind, the kustomization folder or the file).
SOURCES = {
    "Fleet": ("kustomize", "."),
    "FleetAutoscaler": ("kustomize", "."),
    "GameServer": ("kustomize", "try"),
    "GameServerAllocation": ("file", "gameserverallocation.yaml"),
    "LabelAllocation": ("file", "gameserverallocation-labels.yaml"),
}
# Where each document comes from, for the messages.
SHOWN = {"Fleet": "fleet.yaml", "FleetAutoscaler": "fleetautoscaler.yaml", "GameServer": "try/gameserver.yaml",
         "GameServerAllocation": "gameserverallocation.yaml", "LabelAllocation": "gameserverallocation-labels.yaml"}
# What lumdra_agones sets (SetLabel keys, as the GameServer shows them) and
# the values of its state label; its defaults.
ADAPTER_LABELS = {"agones.dev/sdk-state", "agones.dev/sdk-players"}
STATES = {"waiting", "confirming", "in-game", "over"}
DEFAULTS = {"health": 2.5, "drain": 0, "counter": "players"}
# The placeholder the manifests name; the image component gives the real one.
PLACEHOLDER = "lumdra-agones"
# The cluster autoscaler waits at most this long for an evicted pod by default.
AUTOSCALER_GRACE = 600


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
        allocation = jsonschema.Draft4Validator(json.load(f))
    schemas["GameServerAllocation"] = allocation
    schemas["LabelAllocation"] = allocation
    return schemas


def schema_errors(validator, doc):
    return ["%s: %s" % ("/".join(str(p) for p in e.absolute_path) or "(top)", e.message)
            for e in validator.iter_errors(doc)]


# --- kustomize, as far as these manifests use it ---------------------------

def load_yaml(path):
    with open(path) as f:
        return yaml.safe_load(f)


def json_patch(doc, ops):
    """RFC 6902 add and replace, the operations the component uses."""
    for op in ops:
        if op.get("op") not in ("add", "replace"):
            raise ValueError("patch op %r is not handled here" % op.get("op"))
        parts = [p.replace("~1", "/").replace("~0", "~") for p in op["path"].lstrip("/").split("/")]
        node = doc
        for part in parts[:-1]:
            node = node[int(part)] if isinstance(node, list) else node[part]
        last = parts[-1]
        if isinstance(node, list):
            node[int(last)] = op["value"]
        else:
            if op["op"] == "replace" and last not in node:
                raise ValueError("replace of a missing %s" % op["path"])
            node[last] = op["value"]


def set_images(node, images):
    """The images transformer: every containers[].image under any path."""
    if isinstance(node, dict):
        for key, value in node.items():
            if key in ("containers", "initContainers") and isinstance(value, list):
                for c in value:
                    name = c.get("image", "").split(":")[0]
                    for image in images:
                        if image.get("name") == name:
                            c["image"] = "%s:%s" % (image.get("newName", name), image.get("newTag", "latest"))
            set_images(value, images)
    elif isinstance(node, list):
        for item in node:
            set_images(item, images)


def kustomize(root, folder):
    """The documents kubectl apply -k builds from root/folder, and the
    kustomizations it read, keyed by path relative to root."""
    here = os.path.normpath(os.path.join(root, folder))
    k = load_yaml(os.path.join(here, "kustomization.yaml"))
    docs = []
    for resource in k.get("resources", []):
        with open(os.path.join(here, resource)) as f:
            docs += [d for d in yaml.safe_load_all(f) if d]
    read = {os.path.relpath(os.path.join(here, "kustomization.yaml"), root): k}
    for component in k.get("components", []):
        cpath = os.path.normpath(os.path.join(here, component))
        c = load_yaml(os.path.join(cpath, "kustomization.yaml"))
        read[os.path.relpath(os.path.join(cpath, "kustomization.yaml"), root)] = c
        apply_component(docs, c)
    return docs, read


def apply_component(docs, component):
    for doc in docs:
        set_images(doc, component.get("images", []))
        for patch in component.get("patches", []):
            target = patch.get("target", {})
            group = doc.get("apiVersion", "").split("/")[0]
            if target.get("kind") != doc.get("kind") or target.get("group", group) != group:
                continue
            json_patch(doc, yaml.safe_load(patch["patch"]))


def load_docs(manifests):
    docs = {}
    built = {}
    for kind, (how, where) in SOURCES.items():
        if how == "file":
            docs[kind] = load_yaml(os.path.join(manifests, where))
            continue
        if where not in built:
            built[where] = kustomize(manifests, where)
        matches = [d for d in built[where][0] if d.get("kind") == kind]
        if len(matches) != 1:
            raise ValueError("%s/kustomization.yaml builds %d %s" % (where, len(matches), kind))
        docs[kind] = matches[0]
    component = load_yaml(os.path.join(manifests, "image", "kustomization.yaml"))
    return docs, component


# --- what the adapter and the server are told -------------------------------

def adapter_options(args):
    """lumdra_agones's options up to "--" (as it reads them), and the
    server's -N after it."""
    options = dict(DEFAULTS)
    players = 2
    i = 0
    while i < len(args):
        arg = args[i]
        if arg == "--":
            i += 1
            break
        if not arg.startswith("--"):
            break
        name, _, value = arg[2:].partition("=")
        takes = name in ("health", "watchdog", "drain", "counter", "no-show", "lobby", "sdk-port", "sdk-wait")
        if takes and not value:
            i += 1
            value = args[i] if i < len(args) else ""
        if name == "health":
            options["health"] = float(value)
        elif name == "watchdog":
            options["health"] = int(value) / 4
        elif name == "drain":
            options["drain"] = int(value)
        elif name == "counter":
            options["counter"] = value
        elif name == "no-counter":
            options["counter"] = ""
        i += 1
    server = args[i:]
    for j, arg in enumerate(server):
        if arg == "-N" and j + 1 < len(server):
            players = int(server[j + 1])
        elif arg.startswith("-N") and len(arg) > 2:
            players = int(arg[2:])
    options["players"] = players
    return options


def gameserver_faults(spec, what, image):
    """A GameServer's settings (alone or a Fleet's template) against the adapter."""
    faults = []
    pod = spec.get("template", {}).get("spec", {})
    containers = pod.get("containers", [])
    named = [c for c in containers if c.get("name") == spec.get("container")]
    if len(named) != 1:
        return ["%s: spec.container names none of the pod's containers" % what]
    container = named[0]
    ports = spec.get("ports", [])
    if not any(p.get("containerPort") == 5030 and p.get("protocol") == "UDP" and p.get("portPolicy") == "Dynamic"
               for p in ports):
        faults.append("%s: no Dynamic port for container port 5030/UDP" % what)
    if container.get("image") != image["name"]:
        faults.append("%s: the image is %r, not the image component's %r"
                      % (what, container.get("image"), image["name"]))
    if container.get("imagePullPolicy") != image["policy"]:
        faults.append("%s: pull policy %r, not the image component's %r"
                      % (what, container.get("imagePullPolicy"), image["policy"]))
    options = adapter_options(container.get("args", []))
    health = spec.get("health", {})
    period = health.get("periodSeconds", 5)
    # Health about every half period: two or more calls in each.
    if health.get("disabled") or options["health"] * 2 > period:
        faults.append("%s: health periodSeconds %s is less than twice --health %s"
                      % (what, period, options["health"]))
    if health.get("failureThreshold", 3) < 2:
        faults.append("%s: a failureThreshold under 2 turns one late call Unhealthy" % what)
    counters = spec.get("counters") or {}
    if options["counter"]:
        declared = counters.get(options["counter"])
        if declared is None:
            faults.append("%s: no Counter %r, which lumdra_agones keeps" % (what, options["counter"]))
        elif declared.get("capacity") != options["players"]:
            faults.append("%s: Counter %r has capacity %s for a game of -N %d"
                          % (what, options["counter"], declared.get("capacity"), options["players"]))
    grace = pod.get("terminationGracePeriodSeconds", 30)
    safe = (spec.get("eviction") or {}).get("safe", "Never")
    if options["drain"] > 0 and grace < options["drain"] + 10:
        faults.append("%s: terminationGracePeriodSeconds %d does not cover --drain %d and 10 s to end"
                      % (what, grace, options["drain"]))
    if options["drain"] > 0 and safe == "Always" and options["drain"] + 10 > AUTOSCALER_GRACE:
        faults.append("%s: eviction Always with --drain %d: the cluster autoscaler waits %d s at most"
                      % (what, options["drain"], AUTOSCALER_GRACE))
    if options["drain"] == 0 and safe != "Never":
        faults.append("%s: eviction %s without --drain: a game is cut short by any eviction" % (what, safe))
    requests = container.get("resources", {}).get("requests", {})
    if "cpu" not in requests or "memory" not in requests:
        faults.append("%s: no cpu and memory requests" % what)
    return faults


def autoscaler_faults(autoscaler, fleet_name):
    """Agones' admission rules for a Buffer policy, which its webhook applies
    and the CRD schema cannot express."""
    faults = []
    spec = autoscaler["spec"]
    if spec.get("fleetName") != fleet_name:
        faults.append("fleetautoscaler.yaml: fleetName is not the Fleet's name %r" % fleet_name)
    policy = spec.get("policy", {})
    if policy.get("type") != "Buffer":
        return faults
    buffer = policy.get("buffer", {})
    size = buffer.get("bufferSize")
    low, high = buffer.get("minReplicas", 0), buffer.get("maxReplicas", 0)
    if isinstance(size, str) and size.endswith("%"):
        if low < 1:
            faults.append("fleetautoscaler.yaml: minReplicas must be at least 1 with a percentage bufferSize")
    elif isinstance(size, int):
        if size < 1:
            faults.append("fleetautoscaler.yaml: bufferSize must be bigger than 0")
        if low != 0 and low < size:
            faults.append("fleetautoscaler.yaml: minReplicas should be bigger than or equal to bufferSize "
                          "(minReplicas %d, bufferSize %d)" % (low, size))
        if high < size:
            faults.append("fleetautoscaler.yaml: maxReplicas should be bigger than or equal to bufferSize")
    if high < low:
        faults.append("fleetautoscaler.yaml: maxReplicas should be bigger than or equal to minReplicas")
    return faults


def allocation_faults(allocation, what, fleet):
    faults = []
    name = fleet["metadata"]["name"]
    template = fleet["spec"]["template"]["spec"]
    container = [c for c in template["template"]["spec"]["containers"] if c.get("name") == template.get("container")]
    options = adapter_options(container[0].get("args", []) if container else [])
    declared = template.get("counters") or {}
    spec = allocation["spec"]
    selectors = spec.get("selectors", [])
    selected_counters = set()
    for i, selector in enumerate(selectors):
        labels = selector.get("matchLabels", {})
        if labels.get("agones.dev/fleet") != name:
            faults.append("%s: selector %d is not on the Fleet %r" % (what, i, name))
        for key, value in labels.items():
            if key.startswith("agones.dev/sdk-") and key not in ADAPTER_LABELS:
                faults.append("%s: lumdra_agones sets no label %s" % (what, key))
            if key == "agones.dev/sdk-state" and value not in STATES:
                faults.append("%s: the state label is never %r" % (what, value))
            if key == "agones.dev/sdk-players" and not (value.isdigit() and int(value) < options["players"]):
                faults.append("%s: the players label %r never means a free place in a game of %d"
                              % (what, value, options["players"]))
        for counter, rule in (selector.get("counters") or {}).items():
            selected_counters.add(counter)
            if counter not in declared or counter != options["counter"]:
                faults.append("%s: selector %d selects on Counter %r, which the Fleet's lumdra_agones "
                              "does not keep" % (what, i, counter))
            if rule.get("minAvailable", 0) < 1:
                faults.append("%s: selector %d takes a GameServer with no free place on %r" % (what, i, counter))
    for priority in spec.get("priorities", []):
        if priority.get("type") == "Counter" and priority.get("key") not in declared:
            faults.append("%s: priority on Counter %r, which the Fleet does not declare" % (what, priority.get("key")))
    actions = spec.get("counters") or {}
    for counter in selected_counters:
        action = actions.get(counter, {})
        if action.get("action") != "Increment" or action.get("amount", 0) < 1:
            faults.append("%s: selects on Counter %r but does not take a place on it (Increment)" % (what, counter))
    for counter in actions:
        if counter not in selected_counters:
            faults.append("%s: changes Counter %r without selecting on it" % (what, counter))
    return faults


def image_of(component):
    images = component.get("images", [])
    policies = set()
    for patch in component.get("patches", []):
        for op in yaml.safe_load(patch["patch"]):
            if op["path"].endswith("/imagePullPolicy"):
                policies.add(op["value"])
    faults = []
    if len(images) != 1:
        faults.append("image/kustomization.yaml: %d images, not one" % len(images))
    if len(policies) != 1:
        faults.append("image/kustomization.yaml: pull policies %s, not one" % sorted(policies))
    image = images[0] if images else {}
    return {"name": "%s:%s" % (image.get("newName", PLACEHOLDER), image.get("newTag", "latest")),
            "policy": next(iter(policies)) if len(policies) == 1 else None}, faults


def cross_faults(docs, component):
    image, faults = image_of(component)
    faults += gameserver_faults(docs["GameServer"]["spec"], "try/gameserver.yaml", image)
    fleet = docs["Fleet"]
    faults += gameserver_faults(fleet["spec"]["template"]["spec"], "fleet.yaml", image)
    faults += autoscaler_faults(docs["FleetAutoscaler"], fleet["metadata"]["name"])
    faults += allocation_faults(docs["GameServerAllocation"], "gameserverallocation.yaml", fleet)
    faults += allocation_faults(docs["LabelAllocation"], "gameserverallocation-labels.yaml", fleet)
    return faults


def all_faults(schemas, docs, component):
    faults = []
    for kind, doc in docs.items():
        faults += ["%s: %s" % (SHOWN[kind], e) for e in schema_errors(schemas[kind], doc)]
    if not faults:
        faults += cross_faults(docs, component)
    return faults


def set_path(doc, path, value):
    for key in path[:-1]:
        doc = doc[key]
    if value is DELETE:
        del doc[path[-1]]
    else:
        doc[path[-1]] = value


DELETE = object()
FLEET_GS = ["spec", "template", "spec"]
FLEET_POD = FLEET_GS + ["template", "spec"]
FLEET_ARGS = FLEET_POD + ["containers", 0, "args"]
BUFFER = ["spec", "policy", "buffer"]
ALLOC = ["spec"]

# Broken copies that must each be refused: (kind, [(path, value)], what).
# "component" stands for the image component, the rest for built documents.
BROKEN = [
    ("Fleet", [(FLEET_GS + ["ports", 0, "portPolicy"], "Sideways")], "an unknown port policy"),
    ("Fleet", [(["spec", "replicas"], "two")], "replicas that are not a number"),
    ("Fleet", [(FLEET_GS + ["healthh"], {})], "a misspelt field"),
    ("Fleet", [(FLEET_GS + ["ports", 0, "containerPort"], 7777)], "the wrong container port"),
    ("Fleet", [(FLEET_GS + ["health", "periodSeconds"], 4)], "a health period under twice --health"),
    ("Fleet", [(FLEET_ARGS, ["--watchdog", "5", "--drain", "900", "--", "-N", "2"]),
               (FLEET_GS + ["health", "periodSeconds"], 2)], "a health period under twice the watchdog's pings"),
    ("Fleet", [(FLEET_GS + ["health", "failureThreshold"], 1)], "one late Health turning it Unhealthy"),
    ("Fleet", [(FLEET_GS + ["counters", "players", "capacity"], 3)], "a Counter capacity that is not -N"),
    ("Fleet", [(FLEET_GS + ["counters"], {"seats": {"capacity": 2}})], "no Counter players"),
    ("Fleet", [(FLEET_POD + ["terminationGracePeriodSeconds"], 600)], "a grace period shorter than the drain"),
    ("Fleet", [(FLEET_GS + ["eviction", "safe"], "Always")], "eviction Always with a drain past the autoscaler's"),
    ("Fleet", [(FLEET_ARGS, ["--health", "2.5", "--", "-N", "2"])], "eviction OnUpgrade without a drain"),
    ("Fleet", [(FLEET_POD + ["containers", 0, "image"], PLACEHOLDER)], "the placeholder image left"),
    ("GameServer", [(["spec", "ports", 0, "protocol"], "SCTP-ish")], "an unknown protocol"),
    ("GameServer", [(["spec", "template", "spec", "containers", 0, "imagePullPolicy"], "Always")],
     "a pull policy not the component's"),
    ("FleetAutoscaler", [(["spec", "policy", "type"], "Sometimes")], "an unknown policy type"),
    ("FleetAutoscaler", [(["spec", "fleetName"], "other")], "another Fleet"),
    ("FleetAutoscaler", [(BUFFER + ["minReplicas"], 2)],
     "minReplicas 2 below bufferSize 5 (Agones' webhook refuses it)"),
    ("FleetAutoscaler", [(BUFFER + ["maxReplicas"], 4)], "maxReplicas below bufferSize"),
    ("FleetAutoscaler", [(BUFFER + ["bufferSize"], "20%"), (BUFFER + ["minReplicas"], 0)],
     "a percentage buffer with minReplicas 0"),
    ("GameServerAllocation", [(ALLOC + ["selectors", 0, "gameServerState"], "Reserved")], "an unknown state filter"),
    ("GameServerAllocation", [(ALLOC + ["scheduling"], "Scattered")], "an unknown scheduling"),
    ("GameServerAllocation", [(ALLOC + ["selectorz"], [])], "a misspelt field"),
    ("GameServerAllocation", [(ALLOC + ["counters"], DELETE)], "selecting on the Counter without taking a place"),
    ("GameServerAllocation", [(ALLOC + ["counters", "players", "action"], "Decrement")], "giving a place back"),
    ("GameServerAllocation", [(ALLOC + ["selectors", 1, "counters"], {"seats": {"minAvailable": 1}})],
     "a Counter the adapter does not keep"),
    ("GameServerAllocation", [(ALLOC + ["selectors", 0, "counters", "players", "minAvailable"], 0)],
     "a full GameServer allowed"),
    ("GameServerAllocation", [(ALLOC + ["selectors", 0, "matchLabels", "agones.dev/fleet"], "other")],
     "another Fleet"),
    ("LabelAllocation", [(ALLOC + ["selectors", 0, "matchLabels", "agones.dev/sdk-state"], "playing")],
     "a state the adapter never sets"),
    ("LabelAllocation", [(ALLOC + ["selectors", 0, "matchLabels", "agones.dev/sdk-players"], "2")],
     "a players label that means a full game"),
    ("LabelAllocation", [(ALLOC + ["selectors", 0, "matchLabels", "agones.dev/sdk-room"], "1")],
     "a label the adapter never sets"),
    ("component", [(["patches", 1, "patch"],
                    "- op: add\n  path: /spec/template/spec/containers/0/imagePullPolicy\n  value: Never")],
     "two pull policies"),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--crds", required=True)
    parser.add_argument("--manifests", required=True)
    args = parser.parse_args()
    schemas = load_schemas(args.crds)
    docs, component = load_docs(args.manifests)
    for kind, doc in docs.items():
        want = "GameServerAllocation" if kind == "LabelAllocation" else kind
        if doc.get("kind") != want:
            print("check_manifests: %s is not a %s" % (SHOWN[kind], want), file=sys.stderr)
            return 1
    failed = 0
    faults = all_faults(schemas, docs, component)
    for fault in faults:
        print("check_manifests: FAIL %s" % fault, file=sys.stderr)
    failed += len(faults) > 0
    if not faults:
        print("check_manifests: PASS kubectl apply -k of . and try/, %s, %s"
              % (SOURCES["GameServerAllocation"][1], SOURCES["LabelAllocation"][1]))
    for kind, changes, what in BROKEN:
        broken_docs = copy.deepcopy(docs)
        broken_component = copy.deepcopy(component)
        for path, value in changes:
            set_path(broken_component if kind == "component" else broken_docs[kind], path, value)
        if kind == "component":
            # The component's change reaches the documents it builds.
            broken_docs, _ = load_docs(args.manifests)
            for key in ("Fleet", "GameServer"):
                apply_component([broken_docs[key]], broken_component)
        refused = all_faults(schemas, broken_docs, broken_component)
        if not refused:
            print("check_manifests: FAIL %s with %s was accepted" % (kind, what), file=sys.stderr)
            failed += 1
        elif os.environ.get("CHECK_MANIFESTS_VERBOSE"):
            print("check_manifests: refused %s: %s" % (what, refused[0]))
    if failed == 0:
        print("check_manifests: each of %d broken copies refused" % len(BROKEN))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
