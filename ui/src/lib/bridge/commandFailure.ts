// A command's failure that comes with facts: the core sends some errors with facts beside the text (the recorder
// whose file must be chosen again, a request the audio thread did not answer in time, no pipeline running), so
// the front-end acts on them without reading the text. Transports reject with a CommandFailure only then; every
// other failure stays the plain text. Its message is that text, unchanged.

/** Facts the core may send beside an error text. */
export interface CommandFacts {
	/** The recorder node whose file cannot be used: the user chooses another and the start is tried again. */
	chooseFileNodeId?: string;
	/** The audio thread did not answer in time; it may still carry the request out. */
	timedOut?: boolean;
	/** No pipeline runs. */
	notRunning?: boolean;
}

export class CommandFailure extends Error {
	constructor(
		message: string,
		readonly facts: CommandFacts
	) {
		super(message);
		this.name = 'CommandFailure';
	}
}

/** The rejection for an error text and the facts beside it (the plain text when there are none). */
export function commandFailure(text: unknown, facts: unknown): unknown {
	if (typeof facts !== 'object' || facts === null || Array.isArray(facts)) return text;
	return new CommandFailure(String(text), facts as CommandFacts);
}
