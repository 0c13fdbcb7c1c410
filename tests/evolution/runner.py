"""Stub L2 sidecar for the tests: KOVRA_STUB_SIDECAR picks how it behaves."""
import json
import math
import os
import subprocess
import sys
import time


def main():
    args = sys.argv[1:]
    job_path = args[args.index("--job") + 1]
    out_path = args[args.index("--out") + 1]
    mode = os.environ.get("KOVRA_STUB_SIDECAR", "valid")
    with open(job_path, encoding="utf-8") as f:
        job = json.load(f)
    # Where the job came from, for the test to look at after the run.
    seen = os.environ.get("KOVRA_STUB_SEEN")
    if seen:
        with open(seen, "w", encoding="utf-8") as f:
            json.dump({"job": job, "jobPath": job_path, "cwd": os.getcwd(),
                       "telemetry": os.environ.get("PROMPTFOO_DISABLE_TELEMETRY")}, f)
    if mode == "exit1":
        sys.exit(1)
    if mode == "slow":
        time.sleep(30)
    if mode == "background":
        # A helper left running that still holds the output pipes.
        subprocess.Popen(["sleep", "8"])
    if mode == "empty":
        with open(out_path, "w", encoding="utf-8") as f:
            f.write("{}")
        return
    diffs = [{"id": c["id"], "title": c["title"], "oldPassed": False, "newPassed": True, "note": "stub"}
             for c in job["cases"]]
    result = {"engineUsed": "stub-sidecar", "oldScorePct": 10.0, "newScorePct": 90.0,
              "metricCallsUsed": len(job["cases"]) * 2, "caseDiffs": diffs}
    if mode == "over-budget":
        result["metricCallsUsed"] = job["maxMetricCalls"] + 1
    if mode == "wrong-ids":
        diffs[0]["id"] = "case-unknown"
    if mode == "score-out-of-range":
        result["newScorePct"] = 250.0
    with open(out_path, "w", encoding="utf-8") as f:
        if mode == "nan":
            f.write(json.dumps(result).replace("90.0", "NaN"))
        else:
            json.dump(result, f)


main()
