#!/usr/bin/env node
// Stand-in for the ostrel-base program while the native console is unavailable.
import { runFakeBinary } from '../mimic.js';

await runFakeBinary('base', process.argv.slice(2));
