// quern for Node.js: TypeScript declarations.
import { EventEmitter } from 'node:events';

/** A stream's settings; every field is optional. Times in seconds, rates in Hz. */
export interface StreamOptions {
  /** Hz of the samples fed (default 16000). */
  sampleRate?: number;
  /** Handed to both passes and the punctuation (default "auto"). */
  language?: string;
  /** Words separated by whitespace, for every utterance. */
  hotwords?: string;
  /** The engine family: "paraformer_funasr" (default), "sensevoice", "sensevoice_funasr", "moonshine". */
  modelType?: string;
  /** The punctuation model's name; "" for none. */
  puncModel?: string;
  /** The offline pass at each utterance's end (default true). */
  twoPass?: boolean;
  /** Seconds without audio after which poll() ends an utterance (default 3). */
  silenceTimeout?: number;
  /** Seconds of audio at which an utterance ends (default 30). */
  maxUtterance?: number;
  /** Seconds of silence after speech at which the offline pass starts ahead (default 0.3); null: never. */
  speculateAfter?: number | null;
  /** Seconds of audio fed but still waiting behind a final being made that the stream holds at most (default 30; also the longest single feed). Beyond, feed() throws with code "full". */
  maxWaitingSeconds?: number;
  vad?: {
    /** Judge frames with the Silero VAD model (default false: smoothed energy). */
    useModel?: boolean;
    /** A model file instead of the packaged model. */
    modelPath?: string;
    /** Model probability above which a frame is speech (default 0.5). */
    threshold?: number;
    /** RMS amplitude above which a frame is speech, by energy (default 0.01). */
    energyThreshold?: number;
    /** Seconds of silence after the padding that end speech (default 1). */
    silence?: number;
    /** Seconds of grace after the last speech frame (default 0.3). */
    padding?: number;
    /** Samples per frame (default 512). */
    frameSize?: number;
  };
}

/** One recognised word of a final. */
export interface Word {
  word: string;
  /** Seconds of the stream. */
  start: number;
  end: number;
  /** In [0, 1], when the engine gives one. */
  confidence?: number;
}

/** The final result of one utterance. Finals tile the stream: each starts where the one before ended. */
export interface Final {
  /** The utterance's number, from 0. */
  segment: number;
  text: string;
  /** Seconds of the stream. */
  start: number;
  end: number;
  /** "speech_ended", "max_samples_reached(...)", "silence_timeout(...)", "end_of_stream", "shutdown". */
  reason: string;
  words: Word[];
  /** Seconds the offline pass took. */
  finalizeSeconds: number;
  /** Seconds of the stream up to which the offline pass heard the audio. */
  decodedEnd: number;
  /** What a failed offline pass said (the text is "" then). */
  error?: string;
}

/** The streaming pass's results for the audio fed last. */
export interface Partial {
  segment: number;
  /** Seconds of the stream fed so far. */
  time: number;
  /** The "text" of the first record, or "". */
  text: string;
  /** The streaming engine's records, unchanged. */
  results: Array<Record<string, unknown>>;
}

export interface Update {
  /** Null when the call fed the open utterance no audio. */
  partial: Partial | null;
  /** An utterance ended: its final follows as a 'final' event. */
  finalDue: boolean;
}

/**
 * The recognition of one client audio stream. Errors from the library are Errors with a `code`:
 * "argument", "handle", "state", "engine", "unavailable", "memory", "internal", "full".
 */
export class Stream extends EventEmitter {
  constructor(options?: StreamOptions);
  /** Loads the engines off the event loop (otherwise the first feed() loads them, on it). */
  load(): Promise<void>;
  /** Feeds samples (floats in [-1, 1], or 16-bit integers) at the stream's rate. Floats reach the library without a copy; 16-bit samples are converted once. Throws with code "full", taking none of them, when they would leave more than maxWaitingSeconds waiting: feed them again after the next 'final'. */
  feed(samples: Float32Array | Int16Array): Update;
  /** Samples fed but not yet recognised, waiting behind a final being made (at most maxWaitingSeconds' worth). */
  readonly waiting: number;
  /** The silence timeout, for a timer. */
  poll(): Update;
  /** Ends the stream; resolves once its last 'final' has been emitted (the partial of the audio still waiting comes as a 'partial' event). */
  finish(options?: { shutdown?: boolean }): Promise<void>;
  /** Lets go of the stream at once: no more events, a waiting finish() resolves, later calls throw with code "handle". */
  close(): void;

  on(event: 'final', listener: (final: Final) => void): this;
  /** A partial that no feed() or poll() returned: of audio that waited behind a final, or fed by finish(). */
  on(event: 'partial', listener: (partial: Partial) => void): this;
  /** An offline pass failed outside finish() (which rejects instead). */
  on(event: 'error', listener: (error: Error & { code: string }) => void): this;
}

/** Plugs in the built-in US English recognisers (pocketsphinx) for the default family. */
export function providePocketsphinx(modelDir?: string): void;
/** The least level of the library's log lines on stderr: "debug", "info" (default), "warning", "error". */
export function setLogLevel(level: 'debug' | 'info' | 'warning' | 'error'): void;
/** The C API's version: major * 1000 + minor. */
export const version: number;
