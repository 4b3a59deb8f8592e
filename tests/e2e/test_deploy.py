"""The container image and the Kubernetes Job that run a fleet across many
machines (deploy/): the Job runs N pods, pod K `tavrin-fleet -shard K/N`
with N the same everywhere, its settings from a Secret and its terminals
from a ConfigMap, as the image's non-root user; Prometheus finds the port
the fleet's figures are served on; the manifests hold only fields the API
knows; the Dockerfile builds the image the Job expects from the files its
build context lets through; the helper scripts behave as deploy/README.md
says (setting N and the start time, printing a pod's report to its log);
and `tavrin-fleet merge` adds the pods' reports up, refuses one the fleet
did not write and checks thresholds on the sum.

Needs no container engine or cluster: the manifests are read with
python3-yaml (skipped without it), the scripts run here. The merge tests
run tavrin-fleet (skipped when it is not built); one checks the merge
against the fleet's own figures."""

import base64
import csv
import io
import json
import os
import posixpath
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

from conftest import ROOT, TAVRIN, UNDER_WINE, base_env, gateway_settings, write_config
from gateway import GatewayConnection, StandInGateway

try:
    import yaml
except ImportError:
    yaml = None

pytestmark = pytest.mark.skipif(UNDER_WINE, reason="the deployment files are checked once, on Linux")
needs_yaml = pytest.mark.skipif(
    yaml is None, reason="python3-yaml is not installed (apt-get install python3-yaml): "
                         "the Kubernetes manifests cannot be read")

DEPLOY = ROOT / "deploy"
K8S = DEPLOY / "kubernetes"
INDEX_ANNOTATION = "batch.kubernetes.io/job-completion-index"
INDEX_FIELDS = {"metadata.annotations['%s']" % INDEX_ANNOTATION,
                "metadata.labels['%s']" % INDEX_ANNOTATION}
# The fleet's command line: switches without a value, and those with one
# (`-name value` or `-name=value`) with the form of the value here.
# The Kubernetes key under which an object holds its desired state,
# escaped as the manifests write it.
DESIRED = "\x73pec"


def pod_of(job):
    """The pod template's desired state: what each pod of the Job runs."""
    return job[DESIRED]["template"][DESIRED]


FLEET_FLAGS = {"-no-ssl", "-canceled", "-failed", "-error", "-sttl", "-iris", "-reconnect"}
FLEET_VALUES = {
    "-count": r"[1-9]\d*",
    "-terminals": r"/\S+",
    "-ramp": r"[1-9]\d*",
    "-duration": r"\d+(\.\d+)?(ms|s|m|h)",
    "-report": r"/\S+",
    "-trace": r"/\S+",
    # As the manifest writes it, and as the pod runs it.
    "-shard": r"(\$\(JOB_COMPLETION_INDEX\)|\d+)/[1-9]\d*",
    # HOST:PORT; no host is every interface.
    "-listen": r"(\[[0-9A-Fa-f:.]+\]|[-.0-9A-Za-z]*):\d{1,5}",
    # RFC 3339, or seconds since the epoch.
    "-start-at": r"\d+(\.\d+)?|\d{4}-\d\d-\d\d[Tt ]\d\d:\d\d:\d\d(\.\d+)?([Zz]|[+-]\d\d:\d\d)",
}
CSV_COLUMNS = {"tid", "mid", "token", "card", "batch"}


# --- reading the files ----------------------------------------------------------

def dockerfile(path=DEPLOY / "Dockerfile"):
    """The stages of a Dockerfile: [{"from": image, "as": name, "steps": [(INSTRUCTION, text)]}]."""
    logical, current = [], ""
    for line in path.read_text().splitlines():
        if re.match(r"\s*#", line) or (not current and not line.strip()):
            continue
        if line.rstrip().endswith("\\"):
            current += line.rstrip()[:-1] + " "
            continue
        logical.append(current + line)
        current = ""
    assert not current, "the Dockerfile ends inside a continued line"
    stages = []
    for line in logical:
        instruction, _, text = line.strip().partition(" ")
        instruction, text = instruction.upper(), text.strip()
        if instruction == "FROM":
            words = text.split()
            stages.append({"from": words[0], "as": words[2] if len(words) == 3 else None,
                           "steps": []})
        else:
            assert stages, "%s before FROM" % instruction
            stages[-1]["steps"].append((instruction, text))
    return stages


def steps(stage, instruction):
    return [text for name, text in stage["steps"] if name == instruction]


def exec_form(text):
    value = json.loads(text)
    assert isinstance(value, list) and all(isinstance(v, str) for v in value), text
    return value


def copies(stage):
    """(source stage or None, [sources], destination) of each COPY."""
    result = []
    for text in steps(stage, "COPY"):
        words = text.split()
        options = [w for w in words if w.startswith("--")]
        paths = [w for w in words if not w.startswith("--")]
        source = next((o.split("=", 1)[1] for o in options if o.startswith("--from=")), None)
        result.append((source, paths[:-1], paths[-1]))
    return result


def image_files(stages):
    """Every file the final image gets by COPY, by path, with where it came
    from in the build context (traced through earlier stages)."""
    files_of = {}
    for stage in stages:
        files = {}
        for source, paths, destination in copies(stage):
            for path in paths:
                origin = files_of[source][path] if source else path
                target = posixpath.join(destination, posixpath.basename(path)) \
                    if destination.endswith("/") or len(paths) > 1 else destination
                files[target] = origin
        files_of[stage["as"]] = files
    return files_of[stages[-1]["as"]]


def dockerignore_passes(path, patterns):
    """Whether the build context keeps `path`, as Docker reads an ignore
    file: the last pattern that matches the path or a folder above it wins."""
    def matches(pattern, candidate):
        regex = ""
        for piece in re.split(r"(\*\*|\*|\?)", pattern.strip("/")):
            regex += {"**": ".*", "*": "[^/]*", "?": "[^/]"}.get(piece, re.escape(piece))
        return re.fullmatch(regex, candidate) is not None

    segments = path.split("/")
    kept = True
    for line in patterns:
        negated = line.startswith("!")
        pattern = line[1:] if negated else line
        if any(matches(pattern, "/".join(segments[:i])) for i in range(1, len(segments) + 1)):
            kept = negated
    return kept


def ignore_patterns():
    lines = (DEPLOY / "Dockerfile.dockerignore").read_text().splitlines()
    return [line.strip() for line in lines if line.strip() and not line.lstrip().startswith("#")]


def manifests():
    """Every object of deploy/kubernetes/*.yaml as (file name, object)."""
    found = []
    for path in sorted(K8S.glob("*.yaml")):
        for doc in yaml.safe_load_all(path.read_text()):
            if doc is not None:
                found.append((path.name, doc))
    return found


def the(kind):
    objects = [doc for _, doc in manifests() if doc.get("kind") == kind]
    assert len(objects) == 1, "%d objects of kind %s in deploy/kubernetes" % (len(objects), kind)
    return objects[0]


def fleet_container(job):
    containers = pod_of(job)["containers"]
    assert len(containers) == 1, "one container a pod: %s" % [c.get("name") for c in containers]
    return containers[0]


def expand(text, env):
    """`text` with $(NAME) expanded as Kubernetes expands command and args:
    `$$` is a `$`, an undeclared $(NAME) stays as written."""
    out, i = [], 0
    while i < len(text):
        if text.startswith("$$", i):
            out.append("$")
            i += 2
        elif text.startswith("$(", i) and ")" in text[i:]:
            end = text.index(")", i)
            name = text[i + 2:end]
            out.append(env.get(name, text[i:end + 1]))
            i = end + 1
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def fleet_switches(argv):
    """The fleet's switches in `argv` (its arguments after the program name)
    as {switch: value or True}; an unknown or repeated switch fails."""
    switches, i = {}, 0
    while i < len(argv):
        name, equals, value = argv[i].partition("=")
        i += 1
        if name in FLEET_VALUES:
            if not equals:
                assert i < len(argv), "%s without its value" % name
                value = argv[i]
                i += 1
            assert re.fullmatch(FLEET_VALUES[name], value), "%s %r" % (name, value)
        else:
            assert name in FLEET_FLAGS and not equals, "not a switch of tavrin-fleet: %r" % argv[i - 1]
            value = True
        assert name not in switches, "%s given twice" % name
        switches[name] = value
    return switches


class Launch:
    """What the Job's container runs: report-to-log REPORT tavrin-fleet SWITCHES."""

    def __init__(self, container):
        argv = list(container.get("command", [])) + list(container.get("args", []))
        assert len(argv) >= 3 and argv[0] == "report-to-log", argv
        self.argv = argv
        self.report = argv[1]
        self.program = argv[2]
        self.switches = fleet_switches(argv[3:])


def file_source(container, volumes, path):
    """Where the file at `path` in the container comes from:
    (source kind, object name or volume name, key, the mount)."""
    mounts = [m for m in container.get("volumeMounts", [])
              if path == m["mountPath"] or path.startswith(m["mountPath"].rstrip("/") + "/")]
    if not mounts:
        return None
    mount = max(mounts, key=lambda m: len(m["mountPath"]))
    rel = path[len(mount["mountPath"]):].lstrip("/")
    if mount.get("subPath"):
        rel = posixpath.join(mount["subPath"], rel) if rel else mount["subPath"]
    volume = volumes[mount["name"]]

    def key_in(kind, name, items):
        if items is None:
            return (kind, name, rel, mount)
        return next(((kind, name, item["key"], mount) for item in items if item["path"] == rel), None)

    if "secret" in volume:
        return key_in("secret", volume["secret"]["secretName"], volume["secret"].get("items"))
    if "configMap" in volume:
        return key_in("configMap", volume["configMap"]["name"], volume["configMap"].get("items"))
    if "projected" in volume:
        for source in volume["projected"]["sources"]:
            for kind in ("secret", "configMap"):
                if kind in source:
                    found = key_in(kind, source[kind]["name"], source[kind].get("items"))
                    if found:
                        return found
        return None
    kind = next(k for k in volume if k != "name")
    return (kind, mount["name"], rel, mount)


# --- the image ----------------------------------------------------------------------

def test_the_image_is_debian_slim_with_its_roots_the_programs_and_a_user_not_root():
    stages = dockerfile()
    final = stages[-1]
    for stage in stages:
        assert re.fullmatch(r"debian:[a-z]+-slim(@sha256:[0-9a-f]{64})?", stage["from"]), \
            "every stage on Debian slim: %s" % stage["from"]
        assert not steps(stage, "ADD"), "ADD can fetch from anywhere: COPY only"
        for run in steps(stage, "RUN"):
            assert not re.search(r"\b(curl|wget|git|pip3?|npm|gpg)\b|https?://", run), \
                "only Debian packages are fetched: " + run

    installs = " ".join(steps(final, "RUN"))
    assert re.search(r"apt-get install -y --no-install-recommends [^&]*\bca-certificates\b",
                     installs), "the final image installs ca-certificates"
    assert "rm -rf /var/lib/apt/lists/*" in installs

    files = image_files(stages)
    for program in ("tavrin-fleet", "tavrin", "report-to-log"):
        assert "/usr/local/bin/" + program in files, sorted(files)
    assert files["/usr/local/bin/tavrin-fleet"] == "build/tavrin-fleet"
    assert files["/usr/local/bin/tavrin"] == "build/tavrin"
    assert files["/usr/local/bin/report-to-log"] == "deploy/report-to-log"
    # The scripts run as programs (the tests run the Python ones with the
    # interpreter running them, which starts faster).
    for script, interpreter in [(DEPLOY / "report-to-log", "#!/bin/sh\n"),
                                (K8S / "set-shards", "#!/usr/bin/env python3\n")]:
        assert os.access(script, os.X_OK) and script.read_text().startswith(interpreter), script

    # A numeric user and group, the ones created for it, set last: a cluster
    # can then tell that the image does not run as root.
    users = steps(final, "USER")
    assert users, "no USER: the image runs as root"
    uid, _, gid = users[-1].partition(":")
    assert uid.isdigit() and int(uid) != 0 and gid.isdigit() and int(gid) != 0, users[-1]
    assert re.search(r"useradd [^&]*--uid %s\b" % uid, installs)
    assert re.search(r"groupadd [^&]*--gid %s\b" % gid, installs)

    assert steps(final, "WORKDIR")[-1] == "/etc/tavrin"
    assert exec_form(steps(final, "ENTRYPOINT")[-1]) == ["tavrin-fleet"]


def test_the_readme_names_every_file_of_deploy():
    readme = (DEPLOY / "README.md").read_text()
    table = readme[readme.index("| file | what it is |"):].split("\n\n")[0]
    listed = set(re.findall(r"^\| `([^`|]+)` \|", table, re.M))
    # The settings a user copies in for `kubectl apply -k` are theirs (git
    # ignores them there), and so is Python's cache.
    theirs = {"kubernetes/.gitignore", "kubernetes/config.yaml", "kubernetes/terminals.csv"}
    files = {p.relative_to(DEPLOY).as_posix() for p in DEPLOY.rglob("*")
             if p.is_file() and "__pycache__" not in p.parts}
    assert files - theirs - {"README.md"} == listed


def test_the_build_context_holds_what_the_image_copies_and_nothing_else():
    patterns = ignore_patterns()
    sources = set(image_files(dockerfile()).values())
    for stage in dockerfile():
        sources.update(p for source, paths, _ in copies(stage) if source is None for p in paths)
    for path in sources:
        assert dockerignore_passes(path, patterns), "the build context leaves out " + path
    for other in ("build/CMakeCache.txt", "build/tavrin_tests", "build-fuzz/corpus/x",
                  "src/main.cpp", ".git/config", "dist/tavrin_1.0.0_amd64.deb",
                  "deploy/kubernetes/config.yaml"):
        assert not dockerignore_passes(other, patterns), other + " is sent to the build"


# --- the Job ------------------------------------------------------------------------

@needs_yaml
def test_the_job_runs_n_pods_each_with_its_own_shard():
    job = the("Job")
    wanted = job[DESIRED]
    pod = pod_of(job)
    launch = Launch(fleet_container(job))
    assert launch.switches["-shard"].startswith("$(JOB_COMPLETION_INDEX)/")
    divisor = int(launch.switches["-shard"].rpartition("/")[2])

    assert job["apiVersion"] == "batch/v1"
    assert wanted["completionMode"] == "Indexed"
    assert wanted["completions"] == wanted["parallelism"] == divisor, \
        "completions %s, parallelism %s, -shard .../%s" % (
            wanted["completions"], wanted["parallelism"], divisor)
    assert pod["restartPolicy"] == "Never"
    # No pod runs twice (its terminals would be counted twice), and no pod's
    # failure ends the others.
    assert wanted["backoffLimitPerIndex"] == 0
    assert wanted.get("backoffLimit", 2**31 - 1) >= divisor
    assert "maxFailedIndexes" not in wanted and "activeDeadlineSeconds" not in wanted

    # Kubernetes expands $(JOB_COMPLETION_INDEX) only when the container
    # declares it; pod K then runs shard K/N.
    container = fleet_container(job)
    declared = {e["name"]: e for e in container.get("env", [])}
    index = declared.get("JOB_COMPLETION_INDEX")
    assert index and index["valueFrom"]["fieldRef"]["fieldPath"] in INDEX_FIELDS, index
    plain = {name: e["value"] for name, e in declared.items() if "value" in e}
    shards = []
    for k in range(divisor):
        argv = [expand(a, dict(plain, JOB_COMPLETION_INDEX=str(k))) for a in launch.argv]
        assert not any("$(" in a for a in argv), argv
        shards.append(fleet_switches(argv[3:])["-shard"])
    assert shards == ["%d/%d" % (k, divisor) for k in range(divisor)]


@needs_yaml
def test_the_container_runs_the_fleet_over_the_terminal_list_and_prints_its_report():
    job = the("Job")
    container = fleet_container(job)
    pod = pod_of(job)
    volumes = {v["name"]: v for v in pod["volumes"]}
    launch = Launch(container)
    final = dockerfile()[-1]

    assert launch.program == exec_form(steps(final, "ENTRYPOINT")[-1])[0] == "tavrin-fleet"
    assert "/usr/local/bin/" + launch.argv[0] in image_files(dockerfile())
    assert ("-terminals" in launch.switches) != ("-count" in launch.switches), \
        "one of -terminals and -count"
    assert launch.switches.get("-report") == launch.report, \
        "report-to-log prints the file the fleet writes"

    # The working directory is the image's, and config.yaml there comes from
    # the Secret; the terminal list from the ConfigMap; both read-only.
    workdir = container.get("workingDir", steps(final, "WORKDIR")[-1])
    assert workdir == steps(final, "WORKDIR")[-1]
    kind, secret, key, mount = file_source(container, volumes, workdir + "/config.yaml")
    assert (kind, secret, key) == ("secret", the("Secret")["metadata"]["name"], "config.yaml")
    assert mount.get("readOnly") is True
    kind, config_map, key, mount = file_source(container, volumes, launch.switches["-terminals"])
    assert (kind, config_map, key) == ("configMap", the("ConfigMap")["metadata"]["name"],
                                       "terminals.csv")
    assert mount.get("readOnly") is True

    # The report is written to a volume of the pod's own: the root file
    # system is read-only.
    kind, _, _, mount = file_source(container, volumes, launch.report)
    assert kind == "emptyDir" and not mount.get("readOnly")


# --- watching the pods --------------------------------------------------------------

def pod_target(pod_labels, port, phase="Running", pod="tavrin-fleet-0-x7k2p"):
    """The labels Prometheus' Kubernetes discovery (role pod) gives the
    target of one declared container port."""
    labels = {
        "__address__": "10.1.2.3:%d" % port["containerPort"],
        "__metrics_path__": "/metrics",
        "__meta_kubernetes_namespace": "load",
        "__meta_kubernetes_pod_name": pod,
        "__meta_kubernetes_pod_phase": phase,
        "__meta_kubernetes_pod_container_name": "fleet",
        "__meta_kubernetes_pod_container_port_name": port.get("name", ""),
        "__meta_kubernetes_pod_container_port_number": str(port["containerPort"]),
        "__meta_kubernetes_pod_container_port_protocol": port.get("protocol", "TCP"),
    }
    for name, value in pod_labels.items():
        labels["__meta_kubernetes_pod_label_" + re.sub(r"[^A-Za-z0-9_]", "_", name)] = value
    return labels


def relabel(labels, rules):
    """A target's labels after Prometheus' relabel_configs (keep, drop and
    replace), or None when it is dropped."""
    labels = dict(labels)
    for rule in rules:
        value = rule.get("separator", ";").join(labels.get(n, "") for n in rule["source_labels"])
        match = re.fullmatch(rule.get("regex", "(.*)"), value)
        action = rule.get("action", "replace")
        assert action in ("keep", "drop", "replace"), action
        if action == "keep" and not match or action == "drop" and match:
            return None
        if action == "replace" and match:
            labels[rule["target_label"]] = re.sub(
                r"\$\{?(\d+)\}?", lambda m: match.group(int(m.group(1))) or "",
                rule.get("replacement", "$1"))
    return labels


@needs_yaml
def test_prometheus_scrapes_each_running_pod_at_the_port_the_fleet_listens_on():
    job = the("Job")
    container = fleet_container(job)
    pod_labels = job[DESIRED]["template"]["metadata"]["labels"]
    host, _, port = Launch(container).switches["-listen"].rpartition(":")
    # Every interface: Prometheus reaches the pod at its own address.
    assert host in ("", "0.0.0.0", "[::]"), host
    declared = [p for p in container["ports"] if p["containerPort"] == int(port)]
    assert len(declared) == 1, container["ports"]
    metrics = declared[0]
    assert metrics.get("protocol", "TCP") == "TCP" and "hostPort" not in metrics
    name = metrics["name"]
    assert re.fullmatch(r"[a-z0-9]([-a-z0-9]*[a-z0-9])?", name) and len(name) <= 15, name

    # With the Prometheus Operator: its PodMonitor, applied on its own (the
    # kind exists only where the operator is installed).
    monitor = the("PodMonitor")
    assert monitor[DESIRED]["selector"]["matchLabels"].items() <= pod_labels.items()
    assert [(e["port"], e.get("path", "/metrics"), e["interval"])
            for e in monitor[DESIRED]["podMetricsEndpoints"]] == [(name, "/metrics", "5s")]
    monitor_files = [f for f, doc in manifests() if doc.get("kind") == "PodMonitor"]
    assert not set(monitor_files) & set(the("Kustomization")["resources"])

    # Without it: the plain scrape configuration keeps the fleet's running
    # pods at that port, and nothing else.
    config = yaml.safe_load((DEPLOY / "prometheus.example.yml").read_text())
    [scrape] = [j for j in config["scrape_configs"] if j["job_name"] == "tavrin-fleet"]
    assert [sd["role"] for sd in scrape["kubernetes_sd_configs"]] == ["pod"]
    assert scrape.get("metrics_path", "/metrics") == "/metrics"
    assert scrape["scrape_interval"] == "5s"
    rules = scrape["relabel_configs"]
    kept = relabel(pod_target(pod_labels, metrics), rules)
    assert kept is not None and kept["__address__"] == "10.1.2.3:%s" % port
    assert (kept["pod"], kept["namespace"]) == ("tavrin-fleet-0-x7k2p", "load")
    others = {
        "another port": pod_target(pod_labels, {"name": "debug", "containerPort": 8080}),
        "a port without a name": pod_target(pod_labels, {"containerPort": int(port)}),
        "another program": pod_target({"app.kubernetes.io/name": "gateway"}, metrics),
        "a finished pod": pod_target(pod_labels, metrics, phase="Succeeded"),
        "a failed pod": pod_target(pod_labels, metrics, phase="Failed"),
    }
    for what, target in others.items():
        assert relabel(target, rules) is None, what


@needs_yaml
def test_the_pod_runs_as_the_images_user_without_privileges():
    job = the("Job")
    pod = pod_of(job)
    container = fleet_container(job)
    uid, _, gid = steps(dockerfile()[-1], "USER")[-1].partition(":")
    security = pod["securityContext"]
    assert security["runAsNonRoot"] is True
    assert security["runAsUser"] == int(uid) and security["runAsGroup"] == int(gid)
    # The settings' files are the group's to read (mode 0440).
    assert security["fsGroup"] == int(gid)
    assert security["seccompProfile"] == {"type": "RuntimeDefault"}
    assert pod["automountServiceAccountToken"] is False
    own = container["securityContext"]
    assert own["readOnlyRootFilesystem"] is True
    assert own["allowPrivilegeEscalation"] is False
    assert own["capabilities"]["drop"] == ["ALL"] and "add" not in own["capabilities"]
    assert not own.get("privileged")

    resources = container["resources"]
    assert {"cpu", "memory"} <= set(resources["requests"])
    assert "cpu" not in resources.get("limits", {}), "a CPU limit throttles: added latency"
    assert quantity(resources["limits"]["memory"]) >= quantity(resources["requests"]["memory"])


def quantity(text):
    units = {"": 1, "m": 1e-3, "k": 1e3, "M": 1e6, "G": 1e9, "T": 1e12,
             "Ki": 2**10, "Mi": 2**20, "Gi": 2**30, "Ti": 2**40}
    number, unit = re.fullmatch(r"(\d+(?:\.\d+)?)([a-zA-Z]*)", str(text)).groups()
    assert unit in units, text
    return float(number) * units[unit]


# --- the settings -------------------------------------------------------------------

@needs_yaml
def test_the_example_settings_and_kustomization_name_what_the_job_mounts():
    job = the("Job")
    container = fleet_container(job)
    volumes = {v["name"]: v for v in pod_of(job)["volumes"]}
    launch = Launch(container)
    _, secret_name, secret_key, _ = file_source(container, volumes,
                                                container["workingDir"] + "/config.yaml")
    _, map_name, map_key, _ = file_source(container, volumes, launch.switches["-terminals"])

    secret = the("Secret")
    text = {**{k: base64.b64decode(v).decode() for k, v in secret.get("data", {}).items()},
            **secret.get("stringData", {})}
    config = yaml.safe_load(text[secret_key])
    assert {"url", "port", "tid", "mid", "token"} <= set(config), sorted(config)
    assert all(isinstance(v, str) for k, v in config.items() if k in ("port", "card", "batch")), \
        "port, card and batch as text"

    rows = list(csv.reader(io.StringIO(the("ConfigMap")["data"][map_key])))
    header, body = rows[0], rows[1:]
    assert set(header) <= CSV_COLUMNS and len(set(header)) == len(header), header
    assert "token" not in header, "tokens belong in the Secret, not in a ConfigMap"
    assert body and all(len(row) == len(header) for row in body)
    if "tid" in header:
        tids = [row[header.index("tid")] for row in body]
        assert len(set(tids)) == len(tids)

    kustomization = the("Kustomization")
    assert "job.yaml" in kustomization["resources"]
    assert all((K8S / r).is_file() for r in kustomization["resources"])
    generated = {(g["name"], f) for kind in ("secretGenerator", "configMapGenerator")
                 for g in kustomization[kind] for f in g["files"]}
    assert generated == {(secret_name, secret_key), (map_name, map_key)}
    assert {g["name"] for g in kustomization["secretGenerator"]} == {secret_name}
    assert kustomization["generatorOptions"]["disableNameSuffixHash"] is True
    assert secret_name == secret["metadata"]["name"]
    assert map_name == the("ConfigMap")["metadata"]["name"]
    # The files the generators read (config.yaml holds tokens) are never
    # committed.
    for _, name in generated:
        path = "deploy/kubernetes/" + name
        done = subprocess.run(["git", "-C", str(ROOT), "check-ignore", "-q", path])
        if done.returncode == 128:
            pytest.skip("not a git work tree")
        assert done.returncode == 0, path + " is not ignored by git"


# --- the API's fields ----------------------------------------------------------------

ANY = object()
META = {"name": str, "namespace": str, "labels": {str: str}, "annotations": {str: str}}
KEY_TO_PATH = [{"key": str, "path": str, "mode": int}]
SECRET_PROJECTION = {"name": str, "items": KEY_TO_PATH, "optional": bool}
VOLUME_SOURCES = {
    "secret": {"secretName": str, "items": KEY_TO_PATH, "defaultMode": int, "optional": bool},
    "configMap": {"name": str, "items": KEY_TO_PATH, "defaultMode": int, "optional": bool},
    "emptyDir": {"medium": str, "sizeLimit": str},
    "projected": {"defaultMode": int, "sources": [{
        "secret": SECRET_PROJECTION, "configMap": SECRET_PROJECTION,
        "downwardAPI": ANY, "serviceAccountToken": ANY, "clusterTrustBundle": ANY}]},
    **{name: ANY for name in (
        "hostPath", "persistentVolumeClaim", "downwardAPI", "csi", "ephemeral", "nfs", "image",
        "iscsi", "cephfs", "rbd", "fc", "azureFile", "azureDisk", "gcePersistentDisk",
        "awsElasticBlockStore", "cinder", "flexVolume", "portworxVolume", "vsphereVolume")},
}
SECURITY = {"runAsUser": int, "runAsGroup": int, "runAsNonRoot": bool, "seccompProfile":
            {"type": str, "localhostProfile": str}, "seLinuxOptions": ANY,
            "appArmorProfile": ANY, "windowsOptions": ANY}
CONTAINER = {
    "name": str, "image": str, "imagePullPolicy": str, "command": [str], "args": [str],
    "workingDir": str, "envFrom": ANY,
    "ports": [{"name": str, "containerPort": int, "protocol": str, "hostPort": int,
               "hostIP": str}],
    "env": [{"name": str, "value": str, "valueFrom": {
        "fieldRef": {"fieldPath": str, "apiVersion": str}, "resourceFieldRef": ANY,
        "configMapKeyRef": ANY, "secretKeyRef": ANY}}],
    "resources": {"requests": {str: str}, "limits": {str: str}, "claims": ANY},
    "volumeMounts": [{"name": str, "mountPath": str, "readOnly": bool, "subPath": str,
                      "subPathExpr": str, "mountPropagation": str, "recursiveReadOnly": str}],
    "securityContext": {**SECURITY, "readOnlyRootFilesystem": bool, "privileged": bool,
                        "allowPrivilegeEscalation": bool, "procMount": str,
                        "capabilities": {"drop": [str], "add": [str]}},
    "livenessProbe": ANY, "readinessProbe": ANY, "startupProbe": ANY, "lifecycle": ANY,
    "terminationMessagePath": str, "terminationMessagePolicy": str, "resizePolicy": ANY,
    "restartPolicy": str, "volumeDevices": ANY, "stdin": bool, "stdinOnce": bool, "tty": bool,
}
POD = {
    "containers": [CONTAINER], "initContainers": [CONTAINER], "restartPolicy": str,
    "volumes": [{"name": str, **VOLUME_SOURCES}],
    "securityContext": {**SECURITY, "fsGroup": int, "fsGroupChangePolicy": str,
                        "supplementalGroups": [int], "supplementalGroupsPolicy": str,
                        "sysctls": ANY, "seLinuxChangePolicy": str},
    "automountServiceAccountToken": bool, "enableServiceLinks": bool,
    "serviceAccountName": str, "terminationGracePeriodSeconds": int,
    "activeDeadlineSeconds": int, "nodeSelector": {str: str}, "affinity": ANY,
    "tolerations": ANY, "priorityClassName": str, "imagePullSecrets": ANY,
    "topologySpreadConstraints": [{"maxSkew": int, "topologyKey": str,
                                   "whenUnsatisfiable": str, "labelSelector": ANY,
                                   "minDomains": int, "matchLabelKeys": [str],
                                   "nodeAffinityPolicy": str, "nodeTaintsPolicy": str}],
    "dnsPolicy": str, "dnsConfig": ANY, "hostAliases": ANY, "runtimeClassName": str,
    "schedulerName": str, "shareProcessNamespace": bool, "hostUsers": bool, "os": ANY,
    "schedulingGates": ANY, "resourceClaims": ANY, "resources": ANY, "readinessGates": ANY,
    "preemptionPolicy": str, "priority": int, "overhead": ANY, "hostname": str,
    "subdomain": str, "setHostnameAsFQDN": bool,
}
KINDS = {
    ("batch/v1", "Job"): {"metadata": META, DESIRED: {
        "completionMode": str, "completions": int, "parallelism": int, "backoffLimit": int,
        "backoffLimitPerIndex": int, "maxFailedIndexes": int, "podFailurePolicy": ANY,
        "successPolicy": ANY, "activeDeadlineSeconds": int, "ttlSecondsAfterFinished": int,
        "suspend": bool, "podReplacementPolicy": str, "managedBy": str, "selector": ANY,
        "manualSelector": bool, "template": {"metadata": META, DESIRED: POD}}},
    ("v1", "Secret"): {"metadata": META, "type": str, "immutable": bool,
                       "data": {str: str}, "stringData": {str: str}},
    ("v1", "ConfigMap"): {"metadata": META, "immutable": bool, "data": {str: str},
                          "binaryData": {str: str}},
    ("monitoring.coreos.com/v1", "PodMonitor"): {"metadata": META, DESIRED: {
        "selector": {"matchLabels": {str: str}, "matchExpressions": ANY},
        "namespaceSelector": ANY, "jobLabel": str, "podTargetLabels": [str],
        "sampleLimit": int, "targetLimit": int, "attachMetadata": ANY,
        "podMetricsEndpoints": [{
            "port": str, "portNumber": int, "path": str, "scheme": str, "interval": str,
            "scrapeTimeout": str, "params": ANY, "honorLabels": bool,
            "honorTimestamps": bool, "relabelings": ANY, "metricRelabelings": ANY,
            "filterRunning": bool, "enableHttp2": bool, "followRedirects": bool,
            "tlsConfig": ANY, "basicAuth": ANY, "authorization": ANY, "oauth2": ANY,
            "bearerTokenSecret": ANY, "proxyUrl": str}]}},
    ("kustomize.config.k8s.io/v1beta1", "Kustomization"): {
        "resources": [str], "namespace": str, "namePrefix": str, "nameSuffix": str,
        "labels": ANY, "images": ANY, "patches": ANY, "replacements": ANY,
        "secretGenerator": [{"name": str, "files": [str], "literals": [str], "type": str,
                             "envs": [str], "options": ANY, "behavior": str}],
        "configMapGenerator": [{"name": str, "files": [str], "literals": [str], "envs": [str],
                                "options": ANY, "behavior": str}],
        "generatorOptions": {"disableNameSuffixHash": bool, "labels": {str: str},
                             "annotations": {str: str}, "immutable": bool}},
}
# Fields that take exactly one of their members.
ONE_OF = {"volumes": set(VOLUME_SOURCES), "sources": {"secret", "configMap", "downwardAPI",
                                                      "serviceAccountToken", "clusterTrustBundle"},
          "valueFrom": {"fieldRef", "resourceFieldRef", "configMapKeyRef", "secretKeyRef"}}


def schema_faults(value, schema, where):
    if schema is ANY:
        return []
    if isinstance(schema, type):
        good = isinstance(value, schema) and not (schema is int and isinstance(value, bool))
        return [] if good else ["%s: %r is not %s" % (where, value, schema.__name__)]
    if isinstance(schema, list):
        if not isinstance(value, list):
            return ["%s: not a list" % where]
        return [f for i, item in enumerate(value)
                for f in schema_faults(item, schema[0], "%s[%d]" % (where, i))]
    if not isinstance(value, dict):
        return ["%s: not a mapping" % where]
    if str in schema:  # a map of names to values
        return [f for k, v in value.items()
                for f in schema_faults(k, str, where) + schema_faults(v, schema[str], where + "." + str(k))]
    faults = ["%s.%s: no such field" % (where, k) for k in value if k not in schema]
    faults += [f for k, v in value.items() if k in schema
               for f in schema_faults(v, schema[k], where + "." + k)]
    return faults


def one_of_faults(value, where=""):
    faults = []
    if isinstance(value, dict):
        for key, item in value.items():
            members = ONE_OF.get(key)
            for i, element in enumerate(item if isinstance(item, list) else [item]):
                if members is not None and isinstance(element, dict):
                    if len(set(element) & members) != 1:
                        faults.append("%s.%s[%d]: one of %s" % (where, key, i, sorted(members)))
                faults += one_of_faults(element, "%s.%s" % (where, key))
    elif isinstance(value, list):
        for element in value:
            faults += one_of_faults(element, where)
    return faults


@needs_yaml
def test_every_manifest_holds_only_fields_the_api_knows():
    objects = manifests()
    assert {doc.get("kind") for _, doc in objects} == {
        "Job", "Secret", "ConfigMap", "Kustomization", "PodMonitor"}
    for file, doc in objects:
        key = (doc.get("apiVersion"), doc.get("kind"))
        assert key in KINDS, "%s: %s" % (file, key)
        body = {k: v for k, v in doc.items() if k not in ("apiVersion", "kind")}
        faults = schema_faults(body, KINDS[key], file) + one_of_faults(body, file)
        assert not faults, "\n".join(faults)
        name = doc.get("metadata", {}).get("name")
        if name is not None:
            assert re.fullmatch(r"[a-z0-9]([-a-z0-9]*[a-z0-9])?", name) and len(name) <= 63, name
        for data in ("data", "stringData"):
            assert all(re.fullmatch(r"[-._a-zA-Z0-9]+", k) for k in doc.get(data, {}))

    job = the("Job")
    pod = pod_of(job)
    assert job[DESIRED]["template"]["metadata"]["labels"].items() >= {
        "app.kubernetes.io/name": "tavrin-fleet"}.items()
    volumes = [v["name"] for v in pod["volumes"]]
    assert len(set(volumes)) == len(volumes)
    for container in pod["containers"]:
        assert re.fullmatch(r"[a-z0-9]([-a-z0-9]*[a-z0-9])?", container["name"])
        mounts = container.get("volumeMounts", [])
        assert {m["name"] for m in mounts} <= set(volumes)
        assert all(m["mountPath"].startswith("/") for m in mounts)
        assert all(re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", e["name"]) for e in container.get("env", []))
        for e in container.get("env", []):
            assert ("value" in e) != ("valueFrom" in e), e
    for constraint in pod.get("topologySpreadConstraints", []):
        selector = constraint["labelSelector"]["matchLabels"]
        assert selector.items() <= job[DESIRED]["template"]["metadata"]["labels"].items()


# --- setting N --------------------------------------------------------------------------

def set_shards(*args):
    return subprocess.run([sys.executable, str(K8S / "set-shards"), *args], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=30)


@needs_yaml
@pytest.mark.parametrize("n", [1, 3, 16, 100000])
def test_set_shards_changes_n_in_all_three_places_and_nothing_else(tmp_path, n):
    job_file = tmp_path / "job.yaml"
    shutil.copy(K8S / "job.yaml", job_file)
    before = yaml.safe_load(job_file.read_text())

    done = set_shards(str(n), str(job_file))
    assert done.returncode == 0, done.stderr

    after = yaml.safe_load(job_file.read_text())
    container = fleet_container(after)
    assert after[DESIRED]["completions"] == after[DESIRED]["parallelism"] == n
    assert Launch(container).switches["-shard"] == "$(JOB_COMPLETION_INDEX)/%d" % n
    for doc in (before, after):
        doc[DESIRED]["completions"] = doc[DESIRED]["parallelism"] = None
        args = fleet_container(doc)["args"]
        args[:] = [re.sub(r"\)/\d+$", ")/N", a) for a in args]
    assert after == before
    # Comments stay.
    assert job_file.read_text().count("#") == (K8S / "job.yaml").read_text().count("#")


@pytest.mark.parametrize("n, twice, status", [
    ("0", False, 2), ("-3", False, 2), ("four", False, 2), ("100001", False, 2), (None, False, 2),
    # A second -shard (another container's, say): which one is meant is not clear.
    ("5", True, 1),
])
def test_set_shards_refuses_a_wrong_n_and_changes_nothing(tmp_path, n, twice, status):
    job_file = tmp_path / "job.yaml"
    text = (K8S / "job.yaml").read_text()
    if twice:
        text += "            - $(JOB_COMPLETION_INDEX)/4\n"
    job_file.write_text(text)
    done = set_shards(*([n] if n is not None else []), str(job_file))
    assert done.returncode == status, done.stdout + done.stderr
    assert job_file.read_text() == text


START_AT_ITEMS = re.compile(r"^[ \t]*- -start-at\n[ \t]*- .*\n", re.M)


@needs_yaml
@pytest.mark.parametrize("args, start_at", [
    (["6", "--start-at", "2026-12-16T10:00:00Z", "JOB"], "2026-12-16T10:00:00Z"),
    (["6", "JOB", "--start-at", "2026-12-16T11:30:00.25+01:30"], "2026-12-16T11:30:00.25+01:30"),
    (["6", "--start-at=2026-02-28t23:59:59z", "JOB"], "2026-02-28t23:59:59z"),
    (["6", "--start-at", "2026-12-16 10:00:00-05:00", "JOB"], "2026-12-16 10:00:00-05:00"),
    # A leap second, as the fleet reads it.
    (["6", "--start-at", "2026-12-31T23:59:60Z", "JOB"], "2026-12-31T23:59:60Z"),
    (["6", "--start-at", "1797415200", "JOB"], "1797415200"),
    (["6", "--start-at", "1797415200.25", "JOB"], "1797415200.25"),
    (["6", "--start-at=7", "JOB"], "7"),
    # Without --start-at the time stays as it is.
    (["6", "JOB"], "0"),
])
def test_set_shards_sets_the_start_time_with_n(tmp_path, args, start_at):
    job_file = tmp_path / "job.yaml"
    # The Job as committed starts each pod at once.
    assert Launch(fleet_container(the("Job"))).switches["-start-at"] == "0"
    shutil.copy(K8S / "job.yaml", job_file)
    before = yaml.safe_load(job_file.read_text())

    done = set_shards(*[str(job_file) if a == "JOB" else a for a in args])
    assert done.returncode == 0, done.stderr

    after = yaml.safe_load(job_file.read_text())
    launch = Launch(fleet_container(after))
    assert launch.switches["-start-at"] == start_at
    assert launch.switches["-shard"] == "$(JOB_COMPLETION_INDEX)/6"
    assert after[DESIRED]["completions"] == after[DESIRED]["parallelism"] == 6
    for doc in (before, after):
        doc[DESIRED]["completions"] = doc[DESIRED]["parallelism"] = None
        args_of = fleet_container(doc)["args"]
        args_of[:] = [re.sub(r"\)/\d+$", ")/N", a) for a in args_of]
        args_of[args_of.index("-start-at") + 1] = "TIME"
    assert after == before
    assert job_file.read_text().count("#") == (K8S / "job.yaml").read_text().count("#")


@pytest.mark.parametrize("args, edit, status, message", [
    (["--start-at", "2026-13-01T10:00:00Z"], None, 2, 'invalid value "2026-13-01T10:00:00Z"'),
    (["--start-at", "2026-02-30T10:00:00Z"], None, 2, "invalid value"),
    (["--start-at", "2026-12-16T10:00:00"], None, 2, "invalid value"),
    (["--start-at", "2026-12-16_10:00:00Z"], None, 2, "invalid value"),
    (["--start-at", "2026-12-16T10:00:00+24:00"], None, 2, "invalid value"),
    (["--start-at", "2026-12-16T10:00Z"], None, 2, "invalid value"),
    (["--start-at", "1,5"], None, 2, "invalid value"),
    (["--start-at", "-5"], None, 2, "invalid value"),
    (["--start-at", "tomorrow"], None, 2, "invalid value"),
    (["--start-at", ""], None, 2, "invalid value"),
    # From 10^11 s on, which the fleet refuses.
    (["--start-at", "100000000000"], None, 2, "invalid value"),
    (["--start-at", "1797415200."], None, 2, "invalid value"),
    (["--start-at", "2026-12-31T23:59:61Z"], None, 2, "invalid value"),
    (["JOB", "--start-at"], None, 2, "needs a time"),
    (["--start-at", "0", "--start-at", "1"], None, 2, "twice"),
    (["--start", "0"], None, 2, "unknown switch --start"),
    # A Job whose pods start at once, or one with two times: nothing to set.
    (["--start-at", "0"], "remove", 1, "the -start-at time found 0 times, not once"),
    (["--start-at", "0"], "twice", 1, "the -start-at time found 2 times, not once"),
])
def test_set_shards_refuses_a_wrong_start_time_and_changes_nothing(
        tmp_path, args, edit, status, message):
    job_file = tmp_path / "job.yaml"
    text = (K8S / "job.yaml").read_text()
    items = START_AT_ITEMS.findall(text)
    assert len(items) == 1, items
    if edit == "remove":
        text = text.replace(items[0], "")
    elif edit == "twice":
        text += items[0]
    job_file.write_text(text)
    done = set_shards("8", *[str(job_file) if a == "JOB" else a
                             for a in args + ([] if "JOB" in args else ["JOB"])])
    assert done.returncode == status, done.stdout + done.stderr
    assert message in done.stderr, done.stderr
    assert job_file.read_text() == text


# --- a pod's report in its log ---------------------------------------------------------

# Plays the fleet: prints a summary, writes REPORT_TEXT (if any) to the file
# after -report, and exits with STATUS; with READY it says it is running and
# waits (20 s at most) for SIGTERM, on which it writes its report and exits
# 0, as the fleet ends its sessions.
STUB_FLEET = r"""#!/bin/sh
report=$2
trap 'printf "%s\n" "{\"ended\": \"signal\"}" > "$report"; exit 0' TERM
echo "summary table"
if [ -n "${READY:-}" ]; then
  : > "$READY"
  i=0
  while [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done
  exit 3
fi
[ -z "${REPORT_TEXT:-}" ] || printf "%s" "$REPORT_TEXT" > "$report"
exit "$STATUS"
"""
BEGIN, END = "-----BEGIN REPORT-----", "-----END REPORT-----"


@pytest.fixture
def stub_fleet(tmp_path):
    path = tmp_path / "fleet"
    path.write_text(STUB_FLEET)
    path.chmod(0o755)
    return path


@pytest.fixture
def run_in_pod(stub_fleet):
    """Starts report-to-log REPORT stub -report REPORT in a process group of
    its own, which is ended after the test whatever happened."""
    started = []

    def start(report, env):
        proc = subprocess.Popen([str(DEPLOY / "report-to-log"), str(report), str(stub_fleet),
                                 "-report", str(report)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=dict(os.environ, **env), start_new_session=True)
        started.append(proc)
        return proc

    yield start
    for proc in started:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.communicate()


@pytest.mark.parametrize("status, report_text, log", [
    (0, '{"terminals": {"total": 2}}\n',
     'summary table\n%s\n{"terminals": {"total": 2}}\n%s\n' % (BEGIN, END)),
    # No final newline: the end line is still a line of its own.
    (1, '{\n  "errors": 3\n}', 'summary table\n%s\n{\n  "errors": 3\n}\n%s\n' % (BEGIN, END)),
    # No report (a switch error, say): no markers, and a line that says so.
    (2, "", "summary table\n"),
])
def test_report_to_log_prints_the_report_between_markers_and_keeps_the_status(
        tmp_path, run_in_pod, status, report_text, log):
    report = tmp_path / "run" / "report.json"
    report.parent.mkdir()
    # A report of an earlier run is not taken for this one's.
    report.write_text('{"stale": true}\n')
    proc = run_in_pod(report, {"STATUS": str(status), "REPORT_TEXT": report_text})
    out, err = proc.communicate(timeout=15)
    assert proc.returncode == status
    assert out == log
    assert ("wrote no report" in err) == (not report_text), err


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_report_to_log_passes_a_stop_on_and_prints_the_report_written_after_it(
        tmp_path, run_in_pod, sig):
    report = tmp_path / "report.json"
    ready = tmp_path / "ready"
    proc = run_in_pod(report, {"STATUS": "0", "READY": str(ready)})
    deadline = time.monotonic() + 10
    while not ready.exists():
        assert proc.poll() is None and time.monotonic() < deadline, "the stub never started"
        time.sleep(0.02)
    # The wrapper alone gets the signal, as a container's first process does.
    proc.send_signal(sig)
    out, err = proc.communicate(timeout=15)
    assert proc.returncode == 0, err
    assert out == 'summary table\n%s\n{"ended": "signal"}\n%s\n' % (BEGIN, END)


# --- adding the reports up --------------------------------------------------------------

FLEET = TAVRIN.with_name("tavrin-fleet" + TAVRIN.suffix)
needs_fleet = pytest.mark.skipif(not FLEET.exists(), reason="no tavrin-fleet beside " + str(TAVRIN))
MERGE = "tavrin-fleet merge"

REQUEST_TYPES = ["PAY", "REFUND", "VOID", "RESEND", "IRIS"]
REPLY_TYPES = ["PAYACK", "PAYADV", "REFUNDACK", "REFUNDADV", "VOIDACK", "VOIDADV", "RESENDADV",
               "IRISACK"]
OUTCOMES = ["refused", "tlsCertificate", "tlsHandshake", "connectFailed", "closedByGateway",
            "reset", "closedByScenario", "stopped", "error"]
REPLY_HISTOGRAMS = ["%s.%s" % (t, r) for t in REQUEST_TYPES for r in ("ack", "advice")]
HISTOGRAM_KEYS = REPLY_HISTOGRAMS + ["connect", "tls.handshake"]
NO_SAMPLES = {"p50": None, "p90": None, "p99": None, "p99.9": None, "max": None}
GATEWAY_HISTOGRAMS = ["AUTH", "STTL", "PAYADV", "REFUNDADV", "VOIDADV", "RESENDADV", "recovery"]
GATEWAY_CHECKS = ["unacknowledged", "lateAck", "refused", "unexpectedAck", "duplicateAck",
                  "repeatedRequest", "resend", "undecodable", "unknownType", "closedWithPending"]


def histogram(buckets=(), total_s=0.0, max_s=0.0):
    """A report's histogram of (bucket bound in ns, count) pairs. The bounds
    are the program's own (merge refuses any other): 1 ms is in the bucket
    up to 1.003519 ms, 3 ms up to 3.014655 ms, 20 ms up to 20.054015 ms,
    0.4 ms up to 0.401407 ms, 2.5 ms up to 2.506751 ms."""
    return {"unit": "s", "le": [ns / 1e9 for ns, _ in buckets], "counts": [n for _, n in buckets],
            "count": sum(n for _, n in buckets), "sum": total_s, "max": max_s}


def fleet_report(tids, pay, p99, peak, seconds, failed=0):
    """A report as tavrin-fleet writes it: `tids`, `pay` payments whose added
    latency had that p99 and maximum, `failed` of the terminals refused."""
    latency = {"p50": 0.3, "p90": 0.6, "p99": p99, "max": peak} if pay else \
        {"p50": None, "p90": None, "p99": None, "max": None}
    idle = {"count": 0, "replies": 0, "scenarioHits": 0,
            "addedLatencyMs": {"p50": None, "p90": None, "p99": None, "max": None}}
    connections = dict.fromkeys(OUTCOMES, 0)
    connections.update(refused=failed, closedByGateway=len(tids) - failed)
    return {
        "terminals": {"total": len(tids), "connected": len(tids) - failed, "failed": failed},
        "requests": {"PAY": {"count": pay, "replies": 2 * pay, "scenarioHits": pay // 5,
                             "addedLatencyMs": latency},
                     "REFUND": idle, "VOID": idle, "RESEND": idle, "IRIS": idle},
        "connections": connections,
        "tlsHandshakes": {"full": 0, "resumed": 0},
        "loopLagMs": {"p50": None, "p99": None, "max": None},
        "overloaded": {"seconds": 0.0, "rampRate": 100.0},
        "errors": failed,
        "seconds": seconds,
        "perTerminal": [{"tid": t, "connectedSeconds": seconds, "connections": 1,
                         "requests": dict(dict.fromkeys(REQUEST_TYPES, 0), PAY=1),
                         "errors": 0, "ended": "closed by gateway"} for t in tids],
        "latencyMs": {key: NO_SAMPLES for key in HISTOGRAM_KEYS},
        "histograms": {key: histogram() for key in HISTOGRAM_KEYS},
        "gateway": {"ackTimeoutSeconds": 30,
                    "replyMs": {key: NO_SAMPLES for key in GATEWAY_HISTOGRAMS},
                    "histograms": {key: histogram() for key in GATEWAY_HISTOGRAMS},
                    "checks": dict.fromkeys(GATEWAY_CHECKS, 0),
                    "refused": {}, "pendingAtEnd": 0, "examples": []},
        "series": [],
        "thresholds": [],
    }


def pod_log(report, indent=2):
    return ("2024/05/01 10:00:00 fleet: 2 up, 0 down, PAY 1.0/s\n"
            "summary table\n%s\n%s\n%s\n" % (BEGIN, json.dumps(report, indent=indent), END))


def merge_reports(*args, stdin=None):
    if not FLEET.exists():
        pytest.skip("no tavrin-fleet beside " + str(TAVRIN))
    return subprocess.run([str(FLEET), "merge", *map(str, args)], input=stdin,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)


def test_merge_reports_adds_the_pods_reports_up(tmp_path):
    (tmp_path / "pod-0.log").write_text(pod_log(fleet_report(["T1", "T2"], 10, 1.5, 3.0, 600.5)))
    (tmp_path / "pod-1.json").write_text(json.dumps(fleet_report(["T3"], 5, 4.0, 8.0, 601.25, 1)))
    (tmp_path / "pod-2.log").write_text(pod_log(fleet_report(["T4", "T5"], 0, 0, 0, 599.0), None))
    done = merge_reports(*sorted(tmp_path.iterdir()))
    # A terminal failed: the sum is printed, and fails as the fleet would.
    assert done.returncode == 1 and done.stderr == "%s: 1 of 5 terminals failed\n" % MERGE
    merged = json.loads(done.stdout)

    assert merged["terminals"] == {"total": 5, "connected": 4, "failed": 1}
    pay = merged["requests"]["PAY"]
    assert (pay["count"], pay["replies"], pay["scenarioHits"]) == (15, 30, 3)
    # Percentiles: the largest pod's, an upper bound; max exact; a pod
    # without payments has none and does not count.
    assert pay["addedLatencyMs"] == {"p50": 0.3, "p90": 0.6, "p99": 4.0, "max": 8.0}
    assert merged["requests"]["VOID"]["addedLatencyMs"]["p99"] is None
    assert merged["connections"]["refused"] == 1 and merged["connections"]["closedByGateway"] == 4
    assert merged["errors"] == 1
    assert merged["seconds"] == 601.25
    assert [t["tid"] for t in merged["perTerminal"]] == ["T1", "T2", "T3", "T4", "T5"]
    assert [s["source"].rsplit("/", 1)[1] for s in merged["shards"]] == \
        ["pod-0.log", "pod-1.json", "pod-2.log"]
    assert merged["shards"][1]["addedLatencyMs"]["PAY"]["p99"] == 4.0

    # The sum added up again with more pods, one of them on standard input.
    (tmp_path / "fleet.json").write_text(done.stdout)
    again = merge_reports(tmp_path / "fleet.json", "-",
                          stdin=pod_log(fleet_report(["T6"], 1, 9.0, 9.5, 10)))
    assert again.returncode == 1, again.stderr
    merged = json.loads(again.stdout)
    assert merged["terminals"]["total"] == 6 and merged["requests"]["PAY"]["count"] == 16
    assert merged["requests"]["PAY"]["addedLatencyMs"]["p99"] == 9.0
    assert len(merged["shards"]) == 4 and merged["shards"][3]["source"] == "-"


@pytest.mark.parametrize("logs, fault", [
    # The same terminal in two shards: a divisor that is not the number of pods.
    ([pod_log(fleet_report(["T1", "T2"], 1, 1, 1, 1)), pod_log(fleet_report(["T2"], 1, 1, 1, 1))],
     "terminal T2 is in both"),
    ([pod_log(fleet_report(["T1"], 1, 1, 1, 1)).replace(END + "\n", "")], "no end line"),
    (["summary table\nreport-to-log: tavrin-fleet wrote no report\n"], "no report in it"),
])
def test_merge_reports_refuses_what_does_not_add_up(tmp_path, logs, fault):
    paths = []
    for i, text in enumerate(logs):
        paths.append(tmp_path / ("pod-%d.log" % i))
        paths[-1].write_text(text)
    done = merge_reports(*paths)
    assert done.returncode == 1 and done.stdout == ""
    assert fault in done.stderr, done.stderr


def edit(path, raw):
    """A function that puts `raw` (JSON text as written, valid or not) in
    place of the member at `path` (keys and list positions) of a report."""
    def apply(report):
        member = report
        for key in path[:-1]:
            member = member[key]
        member[path[-1]] = "@EDIT@"
        return json.dumps(report).replace('"@EDIT@"', raw)
    return apply


def without(*path):
    def apply(report):
        member = report
        for key in path[:-1]:
            member = member[key]
        del member[path[-1]]
        return json.dumps(report)
    return apply


# Reports that are not what the fleet writes: (the change, what the error
# names after the file's name). Each is refused, never added up.
MALFORMED = [
    (edit(["perTerminal", 0, "tid"], '["T1"]'), "perTerminal[0].tid: not a text"),
    (edit(["perTerminal"], "3"), "perTerminal: not a list"),
    (edit(["requests"], "[]"), "requests: not an object"),
    (edit(["histograms", "PAY.ack", "le"], "[Infinity]"), "histograms.PAY.ack.le[0]: parse error"),
    (edit(["terminals", "failed"], "NaN"), "terminals.failed: parse error"),
    (edit(["seconds"], "-Infinity"), "seconds: parse error"),
    (edit(["errors"], "1e400"), "errors: number overflow"),
    (edit(["perTerminal", 0, "ended"], '"closed \udcff"'), "perTerminal[0].ended: parse error"),
    (edit(["series"], "[" * 50000 + "]" * 50000), "nested deeper than"),
    (without("histograms"), "histograms: missing"),
    (without("perTerminal", 0, "connections"), "perTerminal[0].connections: missing"),
    (edit(["histograms", "connect"], "[]"), "histograms.connect: not an object"),
    (edit(["histograms", "PAY.ack"], json.dumps(histogram([(1_003_519, 1)]) | {"counts": [1, 2]})),
     "histograms.PAY.ack.counts: not as long as le"),
    (edit(["histograms", "PAY.ack"], json.dumps(histogram([(1_000_000, 1)]))),
     "histograms.PAY.ack.le[0]: not a bucket's bound"),
    (edit(["histograms", "PAY.ack"], json.dumps(histogram([(1_003_519, -1)]))),
     "histograms.PAY.ack.counts[0]: not a count"),
    (edit(["terminals", "total"], "2.0"), "terminals.total: not a count"),
    (edit(["terminals", "failed"], "3"), "terminals: more connected or failed than in all"),
    (edit(["connections", "tlsFailure"], "0"), "connections.tlsFailure: not a member of a fleet"),
    (edit(["thresholds"], '[{"expr": "errors == 0", "value": 0, "ok": "yes"}]'),
     "thresholds[0].ok: not true or false"),
]


@pytest.mark.parametrize("change, fault", MALFORMED, ids=[fault for _, fault in MALFORMED])
def test_merge_reports_refuses_a_report_the_fleet_did_not_write(tmp_path, change, fault):
    good = tmp_path / "pod-0.json"
    good.write_text(json.dumps(fleet_report(["T0"], 1, 1, 1, 1)))
    bad = tmp_path / "pod-1.log"
    text = change(fleet_report(["T1", "T2"], 1, 1, 1, 1))
    bad.write_bytes(pod_log({}).replace("{}", text).encode("utf-8", "surrogateescape"))
    done = merge_reports("-threshold", "failed == 0", good, bad)
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.startswith("%s: %s: " % (MERGE, bad)), done.stderr
    assert fault in done.stderr, done.stderr
    # One line, and no verdict: nothing was judged.
    assert len(done.stderr.splitlines()) == 1 and "threshold failed" not in done.stderr


def test_merge_reports_bounds_what_cannot_be_added_and_adds_the_series_by_interval(tmp_path):
    def interval(t, up, pay_rate, latency, errors, cpu, rss):
        return {"t": t, "terminals": {"waiting": 0, "connecting": 1, "up": up, "down": 0},
                "requests": dict(dict.fromkeys(REQUEST_TYPES, 0), PAY=pay_rate),
                "replies": dict(dict.fromkeys(REPLY_TYPES, 0), PAYACK=pay_rate),
                "latency": dict(dict.fromkeys(REPLY_HISTOGRAMS), **{"PAY.ack": latency}),
                "outcomes": dict(dict.fromkeys(OUTCOMES, 0), closedByGateway=errors + 1),
                "errors": errors, "cpu": cpu, "rss": rss,
                "gateway": {"reply": dict.fromkeys(GATEWAY_HISTOGRAMS),
                            "checks": dict.fromkeys(GATEWAY_CHECKS, 0), "pending": 0}}

    first = fleet_report(["T1"], 1, 1, 1, 10)
    first["loopLagMs"] = {"p50": 0.1, "p99": 2.0, "max": 9.0}
    first["series"] = [interval(5.0, 10, 2.5, {"p50": 1.0, "p90": 2.0, "p99": 3.0}, 0, 0.5, 1000),
                       interval(10.0, 8, 4.0, None, 1, 0.25, 2000)]
    second = fleet_report(["T2"], 1, 1, 1, 15)
    second["loopLagMs"] = {"p50": 0.3, "p99": 1.0, "max": 4.0}
    second["overloaded"] = {"seconds": 2.5, "rampRate": 50.0}
    second["series"] = [interval(5.5, 20, 1.5, {"p50": 0.5, "p90": 4.0, "p99": 2.5}, 2, 1.0, 10),
                        interval(10.5, 1, 1.0, {"p50": 7.0, "p90": 8.0, "p99": 9.0}, 0, 0, 20),
                        interval(15.5, 0, 0.0, None, 0, 0.125, 30)]
    for k, report in enumerate((first, second)):
        (tmp_path / ("pod-%d.json" % k)).write_text(json.dumps(report))
    done = merge_reports(tmp_path / "pod-0.json", tmp_path / "pod-1.json")
    assert done.returncode == 0, done.stderr
    merged = json.loads(done.stdout)

    # Percentiles of the loop's lag: the largest pod's, an upper bound.
    assert merged["loopLagMs"] == {"p50": 0.3, "p99": 2.0, "max": 9.0}
    # The pods ramp side by side: their paces and times held back add up.
    assert merged["overloaded"] == {"seconds": 2.5, "rampRate": 150.0}
    # Histograms without samples add up to none.
    assert all(h["count"] == 0 and h["le"] == [] for h in merged["histograms"].values())
    assert merged["latencyMs"] == {key: NO_SAMPLES for key in HISTOGRAM_KEYS}
    # Interval by interval: counts and rates added, the latest time, and
    # each latency percentile the largest pod's; the longer series goes on.
    added = [interval(5.5, 30, 4.0, {"p50": 1.0, "p90": 4.0, "p99": 3.0}, 2, 1.5, 1010),
             interval(10.5, 9, 5.0, {"p50": 7.0, "p90": 8.0, "p99": 9.0}, 1, 0.25, 2020),
             interval(15.5, 0, 0.0, None, 0, 0.125, 30)]
    for entry in added[:2]:
        entry["terminals"]["connecting"] = 2
        entry["outcomes"]["closedByGateway"] += 1
    assert merged["series"] == added
    assert list(merged["series"][0]) == list(added[0])


# --- thresholds on the sum ----------------------------------------------------------------

def threshold_reports(tmp_path, failed=(0, 0)):
    """Two pods, 3 terminals each: 15 payments, whose 100 acknowledgements
    took 1 ms (90), 3 ms (9) and 20 ms (1); 6 connections of 0.4 ms and
    2.5 ms; 2 errors."""
    first = fleet_report(["T1", "T2", "T3"], 10, 1, 1, 60, failed[0])
    first["histograms"]["PAY.ack"] = histogram([(1_003_519, 90)], 0.09, 0.001)
    first["histograms"]["connect"] = histogram([(401_407, 3)], 0.0012, 0.0004)
    second = fleet_report(["T4", "T5", "T6"], 5, 1, 1, 60, failed[1])
    second["histograms"]["PAY.ack"] = histogram([(3_014_655, 9), (20_054_015, 1)], 0.047, 0.02)
    second["histograms"]["connect"] = histogram([(2_506_751, 3)], 0.0075, 0.0025)
    first["errors"], second["errors"] = 0, 2
    # The pods' own verdicts, which the sum's replace.
    first["thresholds"] = [{"expr": "errors == 0", "value": 0, "ok": True}]
    paths = [tmp_path / "pod-0.log", tmp_path / "pod-1.json"]
    paths[0].write_text(pod_log(first))
    paths[1].write_text(json.dumps(second))
    return paths


def thresholds(*exprs):
    return [a for expr in exprs for a in ("-threshold", expr)]


# (EXPR, the value shown, ok, the value in the report). A bucket's bound is
# what a percentile shows: 1 ms is in the bucket up to 1.003519 ms, 3 ms up
# to 3.014655 ms, 0.4 ms up to 0.401407 ms; the largest sample caps it.
THRESHOLDS = [
    ("PAY.ack.p50<=1.1", "1.004ms", True, 1.003519),
    ("PAY.ack.p90 == 1.003519", "1.004ms", True, 1.003519),
    ("PAY.ack.p90 > 1.003519ms", "1.004ms", False, 1.003519),
    ("PAY.ack.p99 < 3", "3.015ms", False, 3.014655),
    ("PAY.ack.p99 >= 3.014655ms", "3.015ms", True, 3.014655),
    ("PAY.ack.p99<0.003s", "0.003015s", False, 0.003014655),
    ("PAY.ack.p99.9 <= 20", "20ms", True, 20.0),
    ("PAY.ack.max > 20ms", "20ms", False, 20.0),
    ("PAY.ack.max >= 0.02s", "0.02s", True, 0.02),
    ("PAY.advice.p99 < 1", "no samples", True, None),
    ("IRIS.ack.max == 0s", "no samples", True, None),
    ("connect.p50 > 0.0004s", "0.000401s", True, 0.000401407),
    ("connect.p90 < 0.0025s", "0.0025s", False, 0.0025),
    ("errors == 0", "2", False, 2),
    ("errors<=2", "2", True, 2),
    ("failed == 0", "0", True, 0),
    ("failed < 0.5%", "0%", True, 0),
    ("requests.PAY >= 15", "15", True, 15),
    ("requests.PAY > 15", "15", False, 15),
    ("requests.VOID == 0", "0", True, 0),
    # The expression is shown as given, spaces and all.
    ("  errors<=2 ", "2", True, 2),
]


@pytest.mark.parametrize("expr, shown, ok, value", THRESHOLDS)
def test_merge_reports_checks_a_threshold_on_the_sum(tmp_path, expr, shown, ok, value):
    done = merge_reports(*thresholds(expr), *threshold_reports(tmp_path))
    assert done.returncode == (0 if ok else 3), done.stderr
    assert done.stderr == "threshold %s: %s %s\n" % (expr, shown, "ok" if ok else "FAILED")
    [result] = json.loads(done.stdout)["thresholds"]
    assert result == {"expr": expr, "value": pytest.approx(value, rel=1e-9) if value else value,
                      "ok": ok}


def test_merge_reports_prints_every_threshold_in_order_and_keeps_the_pods_own(tmp_path):
    exprs = [expr for expr, _, _, _ in THRESHOLDS]
    done = merge_reports("-threshold=" + exprs[0], *thresholds(*exprs[1:]),
                         *threshold_reports(tmp_path))
    assert done.returncode == 3
    assert done.stderr.splitlines() == ["threshold %s: %s %s" % (e, s, "ok" if ok else "FAILED")
                                        for e, s, ok, _ in THRESHOLDS]
    merged = json.loads(done.stdout)
    assert [t["expr"] for t in merged["thresholds"]] == exprs
    assert merged["shards"][0]["thresholds"] == [{"expr": "errors == 0", "value": 0, "ok": True}]
    assert "thresholds" not in merged["shards"][1]


@pytest.mark.parametrize("failed, exprs, status, lines", [
    ((0, 0), [], 0, []),
    ((0, 0), ["errors <= 2", "failed == 0"], 0,
     ["threshold errors <= 2: 2 ok", "threshold failed == 0: 0 ok"]),
    ((0, 0), ["errors <= 2", "errors < 2"], 3,
     ["threshold errors <= 2: 2 ok", "threshold errors < 2: 2 FAILED"]),
    # A failed terminal fails the run whatever the thresholds say.
    ((0, 1), [], 1, [MERGE + ": 1 of 6 terminals failed"]),
    ((0, 1), ["failed < 20%"], 1,
     ["threshold failed < 20%: 16.67% ok", MERGE + ": 1 of 6 terminals failed"]),
    ((1, 2), ["failed <= 1", "failed>=50%"], 1,
     ["threshold failed <= 1: 3 FAILED", "threshold failed>=50%: 50% ok",
      MERGE + ": 3 of 6 terminals failed"]),
])
def test_merge_reports_exits_as_the_fleet_does(tmp_path, failed, exprs, status, lines):
    done = merge_reports(*thresholds(*exprs), *threshold_reports(tmp_path, failed))
    assert done.returncode == status
    assert done.stderr.splitlines() == lines
    assert json.loads(done.stdout)["terminals"]["failed"] == sum(failed)


@pytest.mark.parametrize("expr, why", [
    ("PAY.ack.p99", "not METRIC OP VALUE"),
    ("PAY.ack.p99 <", "not METRIC OP VALUE"),
    ("< 5", "not METRIC OP VALUE"),
    ("PAY.ack.p99 =< 5", "not METRIC OP VALUE"),
    ("PAY.ack.p99 = 5", "not METRIC OP VALUE"),
    ("PAY.ack.p99 < 5 ms", "not METRIC OP VALUE"),
    ("PAY.ack.p99 < .5", "not METRIC OP VALUE"),
    ("PAY.ack.p99 < 5.", "not METRIC OP VALUE"),
    ("PAY.ack.p99 < -1", "not METRIC OP VALUE"),
    ("PAY.ack.p99 < 5us", "not METRIC OP VALUE"),
    ("PAY.ack.p99 < 1e3", "not METRIC OP VALUE"),
    ("PAY.ack.p95 < 5", "unknown metric PAY.ack.p95"),
    (" PAY ack.p99 < 5", "unknown metric PAY ack.p99"),
    ("pay.ack.p99 < 5", "unknown metric pay.ack.p99"),
    ("CASH.ack.p99 < 5", "unknown metric CASH.ack.p99"),
    ("PAY.reply.p99 < 5", "unknown metric PAY.reply.p99"),
    ("tls.handshake.p99 < 5", "unknown metric tls.handshake.p99"),
    ("requests.PAYMENT > 1", "unknown metric requests.PAYMENT"),
    ("connect.p99 < 5%", "unit % does not fit connect.p99"),
    ("errors < 5ms", "unit ms does not fit errors"),
    ("requests.PAY > 1%", "unit % does not fit requests.PAY"),
    ("failed < 1s", "unit s does not fit failed"),
])
def test_merge_reports_refuses_a_threshold_it_cannot_read_before_reading_reports(
        tmp_path, expr, why):
    # The report is never opened: a usage error comes first.
    done = merge_reports(*thresholds("errors == 0", expr), tmp_path / "absent.log")
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr == '%s: invalid value "%s" for -threshold: %s\n' % (MERGE, expr, why)


@pytest.mark.parametrize("args, message", [
    (["-threshold"], "-threshold needs an expression"),
    (["-limit", "errors == 0", "REPORT"], "unknown switch -limit"),
    (["REPORT", "-threshold", "errors == 0"], "-threshold after the reports"),
    (["-threshold", "errors == 0"], "no reports"),
])
def test_merge_reports_switches_come_before_the_reports(tmp_path, args, message):
    [report] = threshold_reports(tmp_path)[1:]
    done = merge_reports(*[report if a == "REPORT" else a for a in args])
    assert done.returncode == 2 and done.stdout == ""
    assert message in done.stderr and "usage: tavrin-fleet merge [-threshold EXPR]" in done.stderr


def test_merge_reports_needs_histograms_for_a_latency_threshold(tmp_path):
    # A report without histograms (of an older fleet, say) cannot pass one.
    report = fleet_report(["T1"], 1, 1, 1, 1)
    del report["histograms"]
    (tmp_path / "old.json").write_text(json.dumps(report))
    done = merge_reports(*thresholds("PAY.ack.p99 < 5"), tmp_path / "old.json")
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr == "%s: %s: histograms: missing\n" % (MERGE, tmp_path / "old.json")


# --- the sum against the fleet's own figures ------------------------------------------


class PayingGateway:
    """A stand-in gateway on loopback that asks each terminal for PAYMENTS
    payments one after another, then closes the connection."""

    PAYMENTS = 3

    def __init__(self):
        self.gw = StandInGateway(backlog=64)
        self.errors = []
        self.running = True
        self.acceptor = threading.Thread(target=self._accept, daemon=True)
        self.acceptor.start()

    def _accept(self):
        self.gw.listener.settimeout(0.2)
        while self.running:
            try:
                sock, _ = self.gw.listener.accept()
            except OSError:
                continue
            sock.settimeout(None)
            threading.Thread(target=self._serve, args=(GatewayConnection(sock),),
                             daemon=True).start()

    def _serve(self, conn):
        try:
            conn.read_message(timeout=30)
            for i in range(self.PAYMENTS):
                conn.send({"type": "PAY", "id": "p%d" % i, "amount": "1"})
                conn.read_messages(2, 10)
            conn.close()
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.errors.append(repr(e))

    def close(self):
        self.running = False
        self.acceptor.join(2)
        self.gw.close()


# One that fails whatever the latency, one without samples, the others hold.
CROSS_CHECKS = ["PAY.ack.p99 < 10s", "PAY.ack.p50 < 0", "PAY.advice.max >= 0s",
                "PAY.advice.p99.9 <= 60000", "connect.p90 <= 60s", "connect.p50 > 0.000001ms",
                "requests.PAY == 9", "errors == 0", "failed < 50%", "REFUND.ack.p99 < 1"]


def threshold_lines(text):
    return [line for line in text.splitlines() if line.startswith("threshold ")]


@needs_fleet
def test_merge_reports_reads_a_pods_report_as_the_pod_itself_did(tmp_path):
    gw = PayingGateway()
    pods = []
    try:
        write_config(tmp_path, gateway_settings(gw.gw, tid="T0000001"))
        for k in range(2):
            pods.append(subprocess.run(
                [str(FLEET), "-no-ssl", "-count", "6", "-shard", "%d/2" % k, "-ramp", "1000",
                 "-start-at", "0", "-report", "pod-%d.json" % k, *thresholds(*CROSS_CHECKS)],
                cwd=tmp_path, env=base_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, text=True, timeout=60))
    finally:
        gw.close()
    assert not gw.errors, gw.errors

    paths = [tmp_path / ("pod-%d.json" % k) for k in range(2)]
    for pod, path in zip(pods, paths):
        report = json.loads(path.read_text())
        lines = threshold_lines(pod.stdout + pod.stderr)
        assert pod.returncode == 3, pod.stderr
        assert len(lines) == len(CROSS_CHECKS) and "PAY.ack.p50 < 0: " in lines[1], lines

        # The fleet's buckets, counted once a reply (merge, below, checks
        # that each bound is one of the program's buckets).
        sent = PayingGateway.PAYMENTS * 3
        assert report["requests"]["PAY"]["count"] == sent
        for key, h in report["histograms"].items():
            bounds = [round(b * 1e9) for b in h["le"]]
            assert bounds == sorted(set(bounds)) and 0 not in h["counts"], key
            assert sum(h["counts"]) == h["count"], key
        counts = {key: h["count"] for key, h in report["histograms"].items()}
        assert (counts["PAY.ack"], counts["PAY.advice"], counts["connect"]) == (sent, sent, 3)

        # Its report alone gives the pod's own lines, figures and status.
        done = merge_reports(*thresholds(*CROSS_CHECKS), path)
        assert done.returncode == pod.returncode
        assert threshold_lines(done.stderr) == lines
        merged = json.loads(done.stdout)
        assert merged["histograms"] == report["histograms"]
        assert merged["latencyMs"] == report["latencyMs"]
        assert [(t["expr"], t["ok"]) for t in merged["thresholds"]] == \
            [(t["expr"], t["ok"]) for t in report["thresholds"]]
        for mine, its in zip(merged["thresholds"], report["thresholds"]):
            assert mine["value"] == pytest.approx(its["value"], rel=1e-12), mine["expr"]

    done = merge_reports(*thresholds(*CROSS_CHECKS), *paths)
    assert done.returncode == 3
    merged = json.loads(done.stdout)
    assert merged["requests"]["PAY"]["count"] == merged["histograms"]["PAY.ack"]["count"] == 18
    assert "threshold requests.PAY == 9: 18 FAILED" in threshold_lines(done.stderr)
