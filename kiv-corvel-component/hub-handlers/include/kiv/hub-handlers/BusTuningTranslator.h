// Turns the requirements of a product tuning into parameter images of one bus
// and hands them to the request-handler chain as tuning SetStates. Runs where
// the store writing runs, under the hub component's mutex; keeps no state.
#pragma once

#include <vector>

#include "kiv/device-manager/IKivEndpoint.h"
#include "kiv/hub-core/RequestHandler.h"
#include "kiv/tuning-model/TuningModel.h"

class BusTuningTranslator {
public:
    BusTuningTranslator(const Kiv::Audio::ProductTuningModel::ProductConfiguration& productConfiguration,
                        RequestHandler& chainHead)
        : m_productConfiguration(productConfiguration), m_chainHead(chainHead) {}

    // Lays each tuning's requirement groups on the SDK configurations in
    // order; SDKs that get no image have their entry under the key removed.
    // Throws KivIllegalStateException when a group with a mandatory
    // requirement finds no SDK left or an SDK has no parameters version.
    // False when the chain refused an image (logged): the bus is incomplete.
    bool TranslateBusTuning(const std::vector<const Kiv::Audio::ProductTuningModel::Tuning*>& tunings,
                            const std::vector<const Kiv::Audio::ProductTuningModel::SdkConfiguration*>& sdks,
                            IKivParameterInterface& bus, const KivUuid& contentMode);

private:
    const Kiv::Audio::ProductTuningModel::ProductConfiguration& m_productConfiguration;
    RequestHandler& m_chainHead;
};
