-- wrk script for the benchmarks. The environment chooses the request:
--   BENCH_RANDOM_SIZE=<bytes>  each request asks for a random 1 MiB-aligned 1 MiB range of a
--                              file of that size;
--   BENCH_RANGE=<value>        every request carries "Range: <value>";
--   neither                    a plain GET.
-- done() prints one line "WRKJSON {...}" for bench/lib/loadgen.py.

local MIB = 1048576
local random_size = tonumber(os.getenv("BENCH_RANDOM_SIZE") or "")
local fixed_range = os.getenv("BENCH_RANGE")

local counter = 1
function setup(thread)
    thread:set("thread_id", counter)
    counter = counter + 1
end

function init(args)
    math.randomseed(os.time() * 1000 + (thread_id or 0))
    if fixed_range and fixed_range ~= "" then
        wrk.headers["Range"] = fixed_range
    end
end

if random_size then
    local pieces = math.floor(random_size / MIB)
    request = function()
        local first = math.random(0, pieces - 1) * MIB
        return wrk.format("GET", nil, { Range = "bytes=" .. first .. "-" .. (first + MIB - 1) })
    end
end

function done(summary, latency, requests)
    local e = summary.errors
    io.write(string.format(
        'WRKJSON {"requests":%d,"bytes":%d,"duration_us":%d,"p50_us":%d,"p99_us":%d,' ..
        '"max_us":%d,"socket_errors":%d,"status_errors":%d}\n',
        summary.requests, summary.bytes, summary.duration, latency:percentile(50),
        latency:percentile(99), latency.max, e.connect + e.read + e.write + e.timeout, e.status))
end
