"""A labelled set of agent memories and paraphrase queries for the recall
quality benchmark. Each of the 50 target memories has one query that says
the same thing in other words (few shared words on purpose); 170 further
memories are generated from templates as plausible distractors. Seeded."""

import random

PAIRS = [
    ("The user prefers dark mode in every editor and terminal.", "which colour theme does the person like for their tools"),
    ("Production database backups run nightly at 02:00 UTC.", "when does the prod db get its scheduled copy"),
    ("Deploying the billing service failed because the container image tag was missing.", "why did the payments app release break"),
    ("Alice is the on-call engineer for the payments team this week.", "who is carrying the pager for billing right now"),
    ("The API rate limit for the search endpoint is 100 requests per minute.", "how many calls per minute can we make to the lookup API"),
    ("The staging cluster runs Kubernetes version 1.29.", "what k8s release is the pre-production environment on"),
    ("Customer Acme Corp asked for an invoice in euros instead of dollars.", "a client wants to be billed in EUR"),
    ("The flaky integration test was caused by a race in the cache warm-up.", "root cause of the intermittent CI failure"),
    ("Bob is allergic to peanuts; avoid them when ordering team lunch.", "food restriction to remember when getting meals for the group"),
    ("The quarterly planning meeting moved from Tuesday to Thursday.", "the roadmap session was rescheduled to a different weekday"),
    ("Passwords must be rotated every 90 days according to the security policy.", "how often do credentials need changing"),
    ("The marketing site is hosted on a static bucket behind a CDN.", "where does the public web page for promotion live"),
    ("Memory usage of the indexer spikes when it processes PDF files.", "the document crawler eats RAM on certain attachments"),
    ("We chose PostgreSQL over MongoDB for the orders service.", "which database was selected for purchase records"),
    ("The user's home city is Lisbon and they work in the Lisbon office.", "where is the person based geographically"),
    ("Slack alerts for disk usage fire at 85 percent.", "threshold for storage space notifications in chat"),
    ("The mobile app crashes on Android 12 when the camera permission is denied.", "phone application dies if photo access is refused"),
    ("Use the feature flag new_checkout to enable the redesigned checkout flow.", "toggle that turns on the revamped purchase pages"),
    ("Latency of the recommendation API improved after adding a Redis cache.", "the suggestions endpoint got faster thanks to in-memory caching"),
    ("The contract with the logging vendor expires on 31 March.", "when does our log provider agreement end"),
    ("Carol requested read-only access to the analytics warehouse.", "someone asked to view but not edit the reporting data store"),
    ("SSL certificates are renewed automatically by cert-manager.", "how do TLS certs get refreshed"),
    ("The nightly ETL job writes its output to the reports bucket.", "where does the overnight data pipeline put its results"),
    ("The user likes concise answers with bullet points.", "preferred response format: short and in lists"),
    ("Dave's laptop was replaced after the battery swelled.", "a colleague got a new notebook computer due to a hardware fault"),
    ("Error budget for the login service is exhausted this month.", "the sign-in system has used up its allowed downtime"),
    ("The team agreed to freeze deployments during the holiday week.", "no releases are allowed over the festive break"),
    ("GPU nodes are reserved for the model training pipeline.", "which workloads get the graphics accelerator machines"),
    ("The search index is rebuilt every Sunday night.", "weekly regeneration schedule of the lookup catalogue"),
    ("Customer tickets about slow uploads spiked after the CDN change.", "more complaints about file transfer speed following the edge network switch"),
    ("The user's preferred programming language is Rust.", "which coding language does the person favour"),
    ("Eve owns the data retention policy and approves deletions.", "who signs off on removing stored information"),
    ("The VPN must be used to reach the internal wiki.", "how to get to the company knowledge base from outside"),
    ("The API returns HTTP 429 when the client exceeds its quota.", "status code sent back when a caller is throttled"),
    ("A memory leak in the websocket handler was fixed in version 2.3.1.", "which release patched the realtime connection leak"),
    ("The budget for cloud spend this quarter is 40 thousand dollars.", "how much money can we spend on hosting these three months"),
    ("Frank prefers meetings after 10am because of school drop-off.", "a teammate does not want early morning calls"),
    ("The design system uses an 8 pixel spacing grid.", "base unit for layout gaps in the UI kit"),
    ("The fraud model flags transactions above 10 thousand euros for review.", "large payments that get sent to manual checking"),
    ("The office closes early on Fridays during summer.", "short working day at the end of the week in warm months"),
    ("Our SLA promises 99.9 percent uptime for enterprise customers.", "availability guarantee given to big clients"),
    ("The data science team meets every Wednesday at 3pm.", "weekly sync time of the analytics scientists"),
    ("Logs older than 30 days are archived to cold storage.", "what happens to old log files after a month"),
    ("The chatbot escalates to a human agent after two failed answers.", "when does the assistant hand over to a person"),
    ("Grace is on parental leave until September.", "a colleague is away caring for a newborn"),
    ("The invoice generator uses a template stored in the shared drive.", "where is the layout for billing documents kept"),
    ("Two-factor authentication is mandatory for admin accounts.", "extra login step required for privileged users"),
    ("The load balancer health check path is /healthz.", "which URL does the traffic distributor probe"),
    ("The user dislikes notifications on weekends.", "the person wants no pings on Saturday and Sunday"),
    ("Migration to the new message queue finished last Tuesday.", "the switch to the replacement broker is complete"),
]

SUBJECTS = ["the web frontend", "the reporting job", "the auth gateway", "the image resizer",
            "the email sender", "the mobile backend", "the metrics exporter", "the CI runner",
            "the feature store", "the audit log", "the support portal", "the sync worker",
            "the inventory service", "the pricing engine", "the notification hub",
            "the admin console", "the video transcoder"]
EVENTS = ["was restarted after a config change", "had elevated error rates for ten minutes",
          "was upgraded to the latest minor version", "got a new owner in the platform team",
          "now logs in structured JSON", "moved to a larger instance type",
          "had its timeout raised to thirty seconds", "was added to the weekly dependency scan",
          "passed its quarterly disaster recovery drill", "received a new dashboard"]


def distractors(n=170, seed=11):
    rng = random.Random(seed)
    combos = [(s, e) for s in SUBJECTS for e in EVENTS]
    rng.shuffle(combos)
    return [f"{s[0].upper()}{s[1:]} {e}." for s, e in combos[:n]]


def dataset():
    """(memories, queries): queries are (text, index of the target memory)."""
    memories = [m for m, _ in PAIRS] + distractors()
    rng = random.Random(3)
    order = list(range(len(memories)))
    rng.shuffle(order)
    shuffled = [memories[i] for i in order]
    where = {old: new for new, old in enumerate(order)}
    queries = [(q, where[i]) for i, (_, q) in enumerate(PAIRS)]
    return shuffled, queries
