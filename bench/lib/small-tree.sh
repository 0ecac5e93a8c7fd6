# Sourced by benchmark scripts: trees of small files.
# small_tree DIR N [PER_FOLDER [MIN MAX]]: N files of random bytes, each
# MIN to MAX bytes long (default 1-4 KiB), PER_FOLDER (default 1,000) to a
# folder.
small_tree() {
  python3 - "$1" "$2" "${3:-1000}" "${4:-1024}" "${5:-4096}" <<'PY'
import os, random, sys
root, n, per, low, high = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
rng = random.Random(1)
for i in range(n):
    d = os.path.join(root, "d%02d" % (i // per))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d" % i), "wb") as f:
        f.write(rng.randbytes(rng.randint(low, high)))
PY
}
