"""End-to-end test kit: the engine over real pipes on a private JACK dummy server, JACK clients
that play and record, real encoded tracks and a local HTTP server, shared by the end-to-end
tests and the measurement scripts."""
