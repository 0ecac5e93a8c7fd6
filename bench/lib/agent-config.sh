# Sourced by benchmark scripts: writes the agent's configuration under
# $XDG_CONFIG_HOME, with the container key from $KEY.
# write_config SERVER TOKEN FOLDER [stamps]: a paired configuration watching
# FOLDER; with "stamps", every file under it is recorded as already uploaded.
write_config() {
  python3 - "$@" <<'PY'
import json, os, sys, datetime
server, token, folder = sys.argv[1:4]
stamps = len(sys.argv) > 4
def rfc3339(ns):
    sec, frac = divmod(ns, 10**9)
    t = datetime.datetime.fromtimestamp(sec, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
    return t + (("." + ("%09d" % frac).rstrip("0")) if frac else "") + "Z"
state = {}
if stamps:
    for root, dirs, files in os.walk(folder):
        for name in files:
            p = os.path.join(root, name)
            st = os.lstat(p)
            state[p] = {"size": st.st_size, "mod_time": rfc3339(st.st_mtime_ns)}
zero = "0001-01-01T00:00:00Z"
f = {"path": folder, "interval_days": 2, "last_sync_at": zero, "first_at": zero, "retry_at": zero}
if state:
    f["file_state"] = dict(sorted(state.items()))
cfg = {"server_url": server, "device_token": token, "master_key": os.environ["KEY"],
       "key_confirmed": True, "folders": [f]}
path = os.path.join(os.environ["XDG_CONFIG_HOME"], "velquin-stoweld", "config.json")
with open(path, "w") as out:
    json.dump(cfg, out, indent=2)
PY
}
