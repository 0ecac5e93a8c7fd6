# Sourced by benchmark scripts: trees of small files.
# small_tree DIR N [PER_FOLDER]: N files of 1-4 KiB of random bytes,
# PER_FOLDER (default 1,000) to a folder.
small_tree() {
  python3 - "$1" "$2" "${3:-1000}" <<'PY'
import os, random, sys
root, n, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(1)
for i in range(n):
    d = os.path.join(root, "d%02d" % (i // per))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d" % i), "wb") as f:
        f.write(rng.randbytes(rng.randint(1024, 4096)))
PY
}
