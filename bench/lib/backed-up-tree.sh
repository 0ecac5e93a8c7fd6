# Sourced by benchmark scripts after devserver.sh, agent-config.sh and with
# $bin, $work and $HOME/$XDG_CONFIG_HOME set: one account on the reference
# server holding a tree backed up by the real agent, and the same tree in a
# local restic repository.
# back_up_tree FILES: starts the server, pairs the agent with a fresh key,
# writes FILES incompressible files of 1 MiB to $work/tree, backs it up with
# `velquin-backup --sync-once` and with `restic backup` into $work/repo; sets
# $tree and exports what the agent and restic need.
back_up_tree() {
  local files=$1
  VQ_KEY=$(head -c 32 /dev/urandom | base64)
  export VQ_KEY KEY=$VQ_KEY  # keycheck reads the one, write_config the other
  start_server "$work/server" "$work/server.log"
  local token
  token=$("$bin/velquin-devserver" add-device --data "$work/server" --name bench)
  "$bin/velquin-devserver" account --data "$work/server" --premium yes --quota $((1 << 42)) \
    --key-check "$("$bin/keycheck")" --key-device bench >/dev/null
  export VELQUIN_BACKUP_SERVER="$base" VELQUIN_PIXELDRAIN_URL="$base"

  tree="$work/tree"
  mkdir -p "$tree"
  for i in $(seq -w 1 "$files"); do head -c 1048576 /dev/urandom >"$tree/file$i"; done
  write_config "$base" "$token" "$tree"
  "$bin/velquin-backup" --sync-once

  export RESTIC_PASSWORD=bench
  restic init -q -r "$work/repo"
  restic -q -r "$work/repo" backup "$tree" >/dev/null
}
